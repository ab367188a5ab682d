/* The client module: a business application begins a session, names a working folder, sets one
 * XML request document and up to 20 attachments, runs one exchange with the server of the
 * document's type, reads back the response document and the received files, and ends the
 * session.
 *
 * Texts are NUL-ended ANSI (Windows-1252) strings. Paths may be Windows paths ("C:\work\") or
 * host paths ("/home/me/work"); a host folder gets "/" as its separator, a Windows one "\".
 * Every text the module returns stays owned by the session (or the module) and must not be
 * freed: returned paths live until the next request document or the end of the session, which
 * also delete the response document and the received files unless keepTempFiles is set.
 * One session call at a time per process. */
#ifndef QEL_MODULE_H
#define QEL_MODULE_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QelSessionHandle* QEL_SESSION;

QEL_SESSION qel_beginSession(void);
QEL_SESSION qel_beginSession1(int ignored);
int qel_endSession(QEL_SESSION session);
int qel_setWorkingDirectory(QEL_SESSION session, const char* folder);
int qel_setRequestDocument(QEL_SESSION session, const char* path);
int qel_addAttachment(QEL_SESSION session, const char* path);
/* 1 success, 0 failure (qel_getLastErrorCode tells why), -2010 a payment-signing request. */
int qel_call(QEL_SESSION session);
const char* qel_getResponseDocument(QEL_SESSION session);
int qel_getNumberOfAttachments(QEL_SESSION session);
const char* qel_getAttachment(QEL_SESSION session, int index);
const char* qel_getConnectedPKIUser(QEL_SESSION session);
int qel_getLastErrorCode(QEL_SESSION session);
const char* qel_getLastErrorMessage(QEL_SESSION session);
const char* qel_getLogFile(QEL_SESSION session);
const char* qel_workingMode(void);

#ifdef __cplusplus
}
#endif

#endif
