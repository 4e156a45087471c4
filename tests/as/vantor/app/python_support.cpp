// The Python oracle runner of the compat tests, linked into these tests too.
#include "tests/compat/python_support.cpp"
