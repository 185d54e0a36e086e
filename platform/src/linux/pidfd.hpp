// pidfd.hpp — glibc 2.36's <sys/pidfd.h> declares its functions without extern "C".
#pragma once
extern "C" {
#include <sys/pidfd.h>
}
