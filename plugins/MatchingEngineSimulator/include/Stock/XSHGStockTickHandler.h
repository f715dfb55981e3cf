#pragma once

#include "Stock/StockTickHandler.h"
