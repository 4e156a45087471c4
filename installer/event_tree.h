// The installer's transactional job engine: jobs hang in a tree of nodes; the
// engine walks it depth-first, runs each job with a bounded number of
// attempts, and when a node cannot be completed undoes what that node had
// completed (in execution order) before reporting the failure upward, so that
// every level above undoes its own completed work as well.
//
// A tree is run by one thread at a time; nothing in it is locked.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

// A job: carry it out, undo it, say whether its failure may be ignored, and
// decide before the first attempt whether it may run.
class ITarnACIDEvent {
public:
    virtual ~ITarnACIDEvent() = default;
    virtual bool Execute(int32_t* error) = 0;
    virtual void Rollback() = 0;
    virtual bool IsOptional() = 0;
    virtual bool CheckSafety(int32_t* error) = 0;
};

class ITarnEventItem {
public:
    virtual ~ITarnEventItem() = default;
    virtual void AddEvent(ITarnACIDEvent* job) = 0;
    virtual void AddChild(ITarnEventItem* node) = 0;
};

// A node of the tree. An owning node destroys its jobs and children; a view
// only lists pointers.
class CTarnEventItem final : public ITarnEventItem {
public:
    explicit CTarnEventItem(bool view = false) : view_(view) {}
    ~CTarnEventItem() override;
    CTarnEventItem(const CTarnEventItem&) = delete;
    CTarnEventItem& operator=(const CTarnEventItem&) = delete;

    // A null job is ignored.
    void AddEvent(ITarnACIDEvent* job) override;
    // A null child is ignored (tests reach the null-child rule through AddNullChildForTest).
    void AddChild(ITarnEventItem* node) override;
    void AddNullChildForTest() { children_.push_back(nullptr); }

    const std::vector<ITarnACIDEvent*>& Events() const { return events_; }
    const std::vector<ITarnEventItem*>& Children() const { return children_; }
    bool IsView() const { return view_; }

private:
    bool view_;
    std::vector<ITarnEventItem*> children_;
    std::vector<ITarnACIDEvent*> events_;
};

// The progress sink: one StepForward per job that counts as done.
class ITarnActionLoggerSink {
public:
    virtual ~ITarnActionLoggerSink() = default;
    virtual void StepForward() = 0;
    virtual void StepBack() = 0;
};

// A new owning node, or null when memory is exhausted.
CTarnEventItem* CreateEventItem();
void DestroyEventItem(ITarnEventItem* node);

// The engine. `sinkHolder` points to a variable that holds the sink (which may
// be null: no progress). `error` starts at 0 and ends as the code of the
// failure that ended the run, or 0.
bool ExecuteEventTree(ITarnActionLoggerSink** sinkHolder, ITarnEventItem* root, int32_t* error);
bool ExecuteEventItem(ITarnActionLoggerSink** sinkHolder, ITarnEventItem* node, int32_t* error);
bool HandleEvent(ITarnActionLoggerSink** sinkHolder, ITarnACIDEvent* job, int32_t* error);
void DoRollback(ITarnActionLoggerSink** sinkHolder, ITarnEventItem* node);

// Attempts per job: each pass executes, and on failure undoes and executes once more.
inline constexpr int kEventPasses = 3;
