#pragma once
// The application handle that every module receives: the desktop shell and the managed state.

#include "common/managed_state.h"
#include "common/shell.h"

namespace tembra {

struct AppHandle {
    Shell* shell = nullptr;
    ManagedState* state = nullptr;
};

}  // namespace tembra
