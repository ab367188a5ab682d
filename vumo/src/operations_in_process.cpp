// The test programs and fuzz targets link the operations in: no library to load.
#include "operations.h"

const HostOperations* hostOperations() { return vumoHostOperations(); }
