/*
 * Runs or discards queued commands; when run, none is deleted until the last has executed.
 */
#include "orrery/orrery/source/core/command_list.h"

namespace Orrery {

void DeleteAllInList(CmdList& list) {
    for (ICmd* command : list) delete command;
    list.clear();
}

void RunAllInList(CmdList& list) {
    for (ICmd* command : list) command->Execute();
    DeleteAllInList(list);
}

}  // namespace Orrery
