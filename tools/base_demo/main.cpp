// Demonstration of the base runtime: threads trading messages, timers firing,
// and the in-memory log ring dumped at the end.
#include <cstdio>

int main() {
    std::puts("base runtime demonstration: not yet assembled");
    return 0;
}
