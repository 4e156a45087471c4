// A thread's message loop with pre-translate filters: each retrieved message
// is first offered to the filters (newest first); one that takes it ends its
// handling, otherwise it is dispatched to its window.
#pragma once

#include <vector>

#include "compat/window/types.h"

namespace compat::win {

class message_filter {
public:
    virtual ~message_filter() = default;
    // True: the message is handled and not dispatched.
    virtual bool pre_translate_message(msg& m) = 0;
};

class message_loop {
public:
    // The filter is not owned; it stays registered until removed.
    void add_message_filter(message_filter* filter);
    bool remove_message_filter(message_filter* filter);
    // Runs until WM_QUIT and answers its exit code.
    int run();
    // Offers a message to the filters; true when one took it.
    bool pre_translate(msg& m);

private:
    std::vector<message_filter*> filters_;
};

}  // namespace compat::win
