// All of qrn::Util in one include. Each family keeps its own header; include
// the narrow one where compile time matters.
#pragma once

#include "ContainerUtil.h"
#include "FunctionUtil.h"
#include "ScalarUtil.h"
#include "SerialUtil.h"
#include "SystemUtil.h"
#include "ValueText.h"
#include "VectorUtil.h"
