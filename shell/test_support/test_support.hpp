// test_support.hpp — small helpers for the platform tests.
#pragma once
#include "temp_files.hpp"

using velloro::testing::read_text;
using velloro::testing::TempDir;
using velloro::testing::write_text;
