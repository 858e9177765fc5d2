// Which kernel routines MmGetSystemRoutineAddress finds, so tests can run a
// driver on a kernel that lacks a newer routine.
#pragma once

#include <string>

namespace mm {

// Hides (or shows again) an exported routine from MmGetSystemRoutineAddress.
void HideSystemRoutine(const std::string& name, bool hidden = true);
void ShowAllSystemRoutines();

}  // namespace mm
