#pragma once
// The application handle that every module receives: the desktop shell and the shared services.

#include "common/services.h"
#include "common/shell.h"

namespace tembra {

struct AppHandle {
    Shell* shell = nullptr;
    Services* services = nullptr;
};

}  // namespace tembra
