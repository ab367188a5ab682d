// Numbers shared by the test library's code and its resource script.
#pragma once
#define IDB_MASK (121)
#define IDS_LAST_OF_BLOCK 11055
