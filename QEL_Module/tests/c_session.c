/* A plain C program linked only against the client module: one whole session.
 * c_session WORKING_FOLDER REQUEST_DOCUMENT [ATTACHMENT...]
 * Prints "response <path>" and "received <path>" lines; exits 0 on success. */
#include <stdio.h>

#include "qel/qel_module.h"

/* Runs one session from beginning to end in the order the steps depend on: working folder,
   request, attachments, call, then the response and the received files. A step that fails goes
   through one helper, which prints the error while the session still exists, ends it if there is
   one, and supplies the exit code 1. */
static int failed(QEL_SESSION session, const char* step)
{
    fprintf(stderr, "%s failed: %d %s\n", step, qel_getLastErrorCode(session), qel_getLastErrorMessage(session));
    if (session)
        qel_endSession(session);
    return 1;
}

int main(int argc, char** argv)
{
    QEL_SESSION session;
    int i, count;
    const char* response;

    if (argc < 3) {
        fprintf(stderr, "usage: c_session WORKING_FOLDER REQUEST_DOCUMENT [ATTACHMENT...]\n");
        return 2;
    }
    session = qel_beginSession();
    if (!session)
        return failed(session, "qel_beginSession");
    {
        const char* user = qel_getConnectedPKIUser(session);
        /* A missing user is shown as a dash and does not stop the run. */
        printf("mode %s\nuser %s\n", qel_workingMode(), user ? user : "-");
    }
    if (!qel_setWorkingDirectory(session, argv[1]))
        return failed(session, "qel_setWorkingDirectory");
    if (!qel_setRequestDocument(session, argv[2]))
        return failed(session, "qel_setRequestDocument");
    /* Attachments start at the third argument; with argc equal to 3 there are none and the loop
       does nothing. */
    for (i = 3; i < argc; ++i)
        if (!qel_addAttachment(session, argv[i]))
            return failed(session, "qel_addAttachment");
    if (qel_call(session) != 1)
        return failed(session, "qel_call");
    response = qel_getResponseDocument(session);
    if (!response)
        return failed(session, "qel_getResponseDocument");
    printf("response %s\n", response);
    count = qel_getNumberOfAttachments(session);
    for (i = 0; i < count; ++i) {
        const char* path = qel_getAttachment(session, i);
        if (!path)
            return failed(session, "qel_getAttachment");
        {
            /* the file is there, in the working folder, with its bytes */
            FILE* f = fopen(path, "rb");
            /* Stays -1 if the file cannot be opened. The line is printed all the same and the exit
               code remains 0, so whoever reads the output has to check the size. */
            long size = -1;
            if (f) {
                fseek(f, 0, SEEK_END);
                size = ftell(f);
                fclose(f);
            }
            printf("received %s %ld\n", path, size);
        }
    }
    /* The output is written out before the session ends, so it is not lost if the ending fails. */
    fflush(stdout);
    qel_endSession(session);
    return 0;
}
