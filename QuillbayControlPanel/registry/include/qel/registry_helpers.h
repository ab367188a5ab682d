// Registry helpers of the client module that the control panel uses: values read with a
// default, written with the key made when missing, and the probe of the right to write under
// HKEY_LOCAL_MACHINE. Texts handed back are malloc'ed copies; the caller frees them with free().
#pragma once

#include "win/registry.h"
#include "win/types.h"

extern "C" {

/// Reads up to 4 bytes of the value. 1 on success; on failure *result = def and 0.
int ZOR_Utl_RegReadDword(win::HKEY root, const char* key, const char* name, win::DWORD* result, win::DWORD def);
/// As ZOR_Utl_RegReadDword; *result is 1 when the value read (or the default) is not 0.
int ZOR_Utl_RegReadFlag(win::HKEY root, const char* key, const char* name, int* result, int def);
/// Frees *result, then reads the value into a new text. On failure *result is a copy of the
/// default (or null without one) and the answer is 0.
int ZOR_Utl_RegReadString(win::HKEY root, const char* key, const char* name, char** result, const char* def);
/// As ZOR_Utl_RegReadString in the 32-bit view (32), the 64-bit view (64) or the default view.
int ZOR_Utl_RegReadStringView(win::HKEY root, const char* key, const char* name, char** result, const char* def,
                              int view);
/// Create or open the key and write the value; 1 or 0.
int ZOR_Utl_RegWriteDword(win::HKEY root, const char* key, const char* name, win::DWORD value);
int ZOR_Utl_RegWriteFlag(win::HKEY root, const char* key, const char* name, int flag);
int ZOR_Utl_RegWriteString(win::HKEY root, const char* key, const char* name, const char* text);
/// Delete a value, or a direct sub-key without sub-keys. ERROR_SUCCESS or the first failure
/// (open, delete or close).
win::LONG ZOR_Utl_RegDeleteValue(win::HKEY root, const char* key, const char* name);
win::LONG ZOR_Utl_RegDeleteKey(win::HKEY root, const char* key, const char* subKey);
/// 1 when the user may write under HKEY_LOCAL_MACHINE\key (writes and deletes a dummy value,
/// so the key is created when missing and the user may write).
int ZOR_Utl_RegIsMachineKeyWritable(const char* key);

} // extern "C"
