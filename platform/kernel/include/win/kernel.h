// Everything of the kernel library at once.
#pragma once

#include "win/handle.h"
#include "win/io.h"
#include "win/mapping.h"
#include "win/pipe.h"
#include "win/process.h"
#include "win/shellexec.h"
#include "win/showcmd.h"
#include "win/sync.h"
#include "win/thread.h"
#include "win/timer.h"
#include "win/toolhelp.h"
