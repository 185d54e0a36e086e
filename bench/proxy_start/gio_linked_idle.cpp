// A program that links GIO and exits: the start cost GIO would add if it were linked.
#include <gio/gio.h>

int main(int argc, char**) {
    if (argc > 5) return g_settings_schema_source_get_default() != nullptr;  // keeps the library needed
    return 0;
}
