// Command lists: configuration calls turned into command objects, queued
// under their owner's lock and run later, in order, on the one thread that
// owns the state they change. A list owns its commands.
//
// Threads: neither operation locks; owners run them on a list no other
// thread touches (one moved out of their queue under their lock, or their
// queue once their other threads have stopped).
#pragma once

#include <list>

namespace Orrery {

class ICmd {
public:
    virtual ~ICmd() = default;
    // The result is the command's own; runners do not look at it.
    virtual bool Execute() = 0;
};

using CmdList = std::list<ICmd*>;

// Destroys every command and leaves the list empty.
void DeleteAllInList(CmdList& list);
// Executes every command first to last, then destroys them all.
void RunAllInList(CmdList& list);

}  // namespace Orrery
