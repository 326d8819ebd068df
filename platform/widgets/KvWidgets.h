#pragma once
// Every window component of the platform layer.
#include "Edits.h"
#include "Grid.h"
#include "GroupBar.h"
#include "Shell.h"
#include "StatusPanes.h"
#include "TabControl.h"
