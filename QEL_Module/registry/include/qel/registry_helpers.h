/* Registry helpers of the client module and the control panel: plain functions over the registry
 * (ANSI texts) for every setting.
 *
 *  - Root keys are the registry's predefined keys (QEL_HKEY_CURRENT_USER, ...; a C++ caller may
 *    pass win::HKEY_* or any opened key as it stands).
 *  - Results are 1 for success and 0 for failure unless said otherwise.
 *  - Texts handed back are new heap copies (malloc) owned by the caller, who frees them with
 *    free(). A text argument that receives a result is freed first when it holds one, so a
 *    caller passes a pointer that is null or holds such a copy.
 *  - Views: 32 reads the 32-bit registry view, 64 the 64-bit view, anything else the process's
 *    own.
 *  - The enumeration functions each keep one position for the whole process, without a lock:
 *    one enumeration per function at a time in a process. A null name restarts at the first
 *    entry; passing the previous answer frees it and goes on with the next. The answer is 0 (and
 *    the name null) when there is no further entry or the key cannot be opened.
 */
#ifndef QEL_REGISTRY_HELPERS_H
#define QEL_REGISTRY_HELPERS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void* QEL_HKEY;

#define QEL_HKEY_CLASSES_ROOT ((QEL_HKEY)(intptr_t)(int32_t)0x80000000)
#define QEL_HKEY_CURRENT_USER ((QEL_HKEY)(intptr_t)(int32_t)0x80000001)
#define QEL_HKEY_LOCAL_MACHINE ((QEL_HKEY)(intptr_t)(int32_t)0x80000002)

/* Reads up to 4 bytes of the value whatever its type (a shorter value is padded with zeros);
 * on any failure *out = dflt and the answer is 0. */
int ZOR_Utl_RegReadDword(QEL_HKEY root, const char* subKey, const char* name, uint32_t* out, uint32_t dflt);
/* As ZOR_Utl_RegReadDword with the default 0 or 1; *out is 1 when the value is not 0, else 0. */
int ZOR_Utl_RegReadBool(QEL_HKEY root, const char* subKey, const char* name, uint32_t* out, int dflt);
/* The value as a NUL-ended text (whatever its type). On failure *out is a copy of dflt, or null
 * without a default. */
int ZOR_Utl_RegReadString(QEL_HKEY root, const char* subKey, const char* name, char** out, const char* dflt);
int ZOR_Utl_RegReadStringEx(QEL_HKEY root, const char* subKey, const char* name, char** out, const char* dflt,
                            int view);

/* Create or open the key and write a REG_DWORD (the flag as 1 or 0) or a REG_SZ. */
int ZOR_Utl_RegWriteDword(QEL_HKEY root, const char* subKey, const char* name, uint32_t value);
int ZOR_Utl_RegWriteBool(QEL_HKEY root, const char* subKey, const char* name, int flag);
int ZOR_Utl_RegWriteString(QEL_HKEY root, const char* subKey, const char* name, const char* text);

/* Windows error codes: 0 when the value (the child key) is gone, including when there was none;
 * otherwise the error of opening the key or of the deletion (a child that still has sub-keys
 * is not deleted). */
int32_t ZOR_Utl_RegDeleteValue(QEL_HKEY root, const char* subKey, const char* name);
int32_t ZOR_Utl_RegDeleteSubKey(QEL_HKEY root, const char* subKey, const char* child);

/* Enumeration of sub-key names (up to 255 characters) and value names (255, in the Ex form
 * 2,559 characters). */
int ZOR_Utl_RegEnumSubKey(QEL_HKEY root, const char* subKey, char** name);
int ZOR_Utl_RegEnumSubKeyEx(QEL_HKEY root, const char* subKey, char** name, int view);
int ZOR_Utl_RegEnumValue(QEL_HKEY root, const char* subKey, char** name);
int ZOR_Utl_RegEnumValueEx(QEL_HKEY root, const char* subKey, char** name, int view);

/* 1 when the current user can write below HKEY_LOCAL_MACHINE\subKey (the probe value it writes
 * is removed again). */
int ZOR_Utl_RegIsMachineKeyWritable(const char* subKey);
/* 1 when the user's VirtualStore copy of HKEY_LOCAL_MACHINE\subKey holds the value; with
 * deleteIt the value is deleted there. */
int ZOR_Utl_RegVirtualStoreHasValue(const char* subKey, const char* name, int deleteIt);
/* 1 when a write below HKEY_LOCAL_MACHINE\Software\Zorvak lands in the user's VirtualStore. */
int ZOR_Utl_RegIsMachineWriteVirtualized(void);

#ifdef __cplusplus
}
#endif

#endif
