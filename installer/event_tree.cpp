/*
 * Runs a tree of jobs and undoes finished work when one fails. ExecuteEventTree rejects a null
 * root; ExecuteEventItem then runs a node's jobs through HandleEvent before it recurses into the
 * children. Each call lists what it finished in a local view node and hands that to DoRollback on
 * the first failure. The false result climbs the recursion, so every level does the same with its
 * own list.
 */
#include "installer/event_tree.h"

#include "installer/install_error.h"
#include "installer/install_log.h"

#include <new>

CTarnEventItem::~CTarnEventItem() {
    // A view's pointers belong to the real tree; deleting them here would destroy them a second
    // time when the owning node goes.
    if (view_) return;
    for (ITarnACIDEvent* job : events_) delete job;
    for (ITarnEventItem* child : children_) delete child;
}

void CTarnEventItem::AddEvent(ITarnACIDEvent* job) {
    if (job != nullptr) events_.push_back(job);
}

void CTarnEventItem::AddChild(ITarnEventItem* node) {
    if (node != nullptr) children_.push_back(node);
}

CTarnEventItem* CreateEventItem() { return new (std::nothrow) CTarnEventItem(); }

void DestroyEventItem(ITarnEventItem* node) { delete node; }

bool ExecuteEventTree(ITarnActionLoggerSink** sinkHolder, ITarnEventItem* root, int32_t* error) {
    if (root == nullptr) {
        if (error != nullptr) *error = static_cast<int32_t>(install_code::create_or_convert_failed);
        return false;
    }
    return ExecuteEventItem(sinkHolder, root, error);
}

bool HandleEvent(ITarnActionLoggerSink** sinkHolder, ITarnACIDEvent* job, int32_t* error) {
    if (sinkHolder == nullptr || job == nullptr || error == nullptr) {
        if (error != nullptr) *error = static_cast<int32_t>(install_code::missing_input);
        ErrorOccur(install_code::missing_input, install_context::event_tree, "NULL parameter");
        return false;
    }
    bool done = false;
    // The check is made once, outside the retries. A refusal skips execution and rollback but
    // still reaches the optional test below.
    if (!job->CheckSafety(error)) {
        InstallLogLine(InstallLogLevel::Warning) << "[__HandleEvent] Failed to check event safety";
    } else {
        // With kEventPasses at 3, a job that keeps failing is executed six times and rolled back
        // three times.
        for (int pass = 0; pass < kEventPasses && !done; ++pass) {
            if (job->Execute(error)) {
                done = true;
                break;
            }
            InstallLogLine(InstallLogLevel::Warning) << "[__HandleEvent] Fail to execute event, now do rollback";
            job->Rollback();
            done = job->Execute(error);
        }
    }
    if (done) {
        if (*sinkHolder != nullptr) (*sinkHolder)->StepForward();
        return true;
    }
    InstallLogLine(InstallLogLevel::Warning) << "[__HandleEvent] Failed to execute event after tried:" << kEventPasses
                                             << " times";
    // An ignored failure clears the code and still moves the progress on, so the caller sees it as
    // a success.
    if (job->IsOptional()) {
        *error = 0;
        if (*sinkHolder != nullptr) (*sinkHolder)->StepForward();
        return true;
    }
    return false;
}

bool ExecuteEventItem(ITarnActionLoggerSink** sinkHolder, ITarnEventItem* node, int32_t* error) {
    if (sinkHolder == nullptr || node == nullptr) {
        if (error != nullptr) *error = static_cast<int32_t>(install_code::missing_input);
        ErrorOccur(install_code::missing_input, install_context::event_tree, "NULL Parameter");
        return false;
    }
    // The cast is unchecked: every node in the tree must be a CTarnEventItem, not another
    // ITarnEventItem.
    auto* item = static_cast<CTarnEventItem*>(node);
    CTarnEventItem completed(true);
    for (ITarnACIDEvent* job : item->Events()) {
        if (!HandleEvent(sinkHolder, job, error)) {
            DoRollback(sinkHolder, &completed);
            return false;
        }
        // Recorded only after HandleEvent succeeds, so the failing job is not in the list. An
        // optional job whose failure was ignored is, and gets a Rollback call if a later one
        // fails.
        completed.AddEvent(job);
    }
    for (ITarnEventItem* child : item->Children()) {
        // A child that fails has already undone its own completed work, so it is left out of the
        // list rolled back here.
        if (child == nullptr || !ExecuteEventItem(sinkHolder, child, error)) {
            DoRollback(sinkHolder, &completed);
            return false;
        }
        completed.AddChild(child);
    }
    return true;
}

void DoRollback(ITarnActionLoggerSink** sinkHolder, ITarnEventItem* node) {
    InstallLogLine(InstallLogLevel::Info) << "[__DoRollback]";
    if (sinkHolder == nullptr || node == nullptr) {
        ErrorOccur(install_code::missing_input, install_context::event_tree, "NULL Parameter");
        return;
    }
    auto* item = static_cast<CTarnEventItem*>(node);
    // Rollback gives no result, so nothing a job reports can stop the remaining ones from being
    // undone.
    for (ITarnACIDEvent* job : item->Events()) {
        if (job != nullptr) job->Rollback();
    }
    for (ITarnEventItem* child : item->Children()) {
        if (child == nullptr) break;
        DoRollback(sinkHolder, child);
    }
}
