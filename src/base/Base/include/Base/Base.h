#pragma once
// NRBase: application services of the host programs.
#include "Base/BaseExport.h"
