// Everything of the platform base at once.
#pragma once

#include "win/errors.h"
#include "win/machine.h"
#include "win/text.h"
#include "win/time.h"
#include "win/types.h"
