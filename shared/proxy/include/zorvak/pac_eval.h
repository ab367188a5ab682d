// Evaluation of a local proxy auto-configuration script through the PAC library (jsproxy.dll),
// on a worker thread the caller waits for at most 15 seconds.
#pragma once

#include <string>
#include <vector>

/// What the caller and the worker share for one evaluation (held by both; the last one to let
/// go frees it). The worker stores its answer or error only while the caller still waits.
struct PacProxyRequest;

/// Frees the texts of a request (the shared record itself goes with its last holder).
void PacProxyRequest_Free(PacProxyRequest* request);

/// Evaluates the script at scriptPath for the URL. 1 (success, possibly without proxies) or 0.
/// On success with entries, outList receives them as zero-terminated texts one after another,
/// at least two zero bytes at the end (free()); with none it is left alone. outError receives
/// "ZOR_GetPACFileProxyInfo failed, Details %s" (free()) when the evaluation failed.
int ZOR_GetPACFileProxyInfo(const char* scriptPath, const char* url, char** outList, char** outError);

/// One evaluation on a worker thread, waited for at most 15 seconds. true with the entries, or
/// false with the error text.
bool RunPacLookup(const std::string& scriptPath, const std::string& url, const std::string& host,
                  std::vector<std::string>& outEntries, std::string& outError);

/// Why the last RunPacLookup (or ZOR_GetPACFileProxyInfo) of the calling thread failed when the
/// PAC library could not run the script at all (its evaluator is missing, could not start, ...),
/// in the library's words; empty otherwise. For the caller's trace: the error texts and codes are
/// those of a failed script either way.
std::string PacLookupProblem();

/// Turns a script answer into entries: "PROXY h:p" gives prefix + "h:p"; an answer that begins
/// with DIRECT gives none; a later DIRECT gives an empty entry, which ends the list. Entries of
/// other kinds (SOCKS, HTTPS, ...) cannot be used by the clients and are skipped.
void ParsePacProxyList(const std::string& answer, const std::string& prefix, std::vector<std::string>& outEntries);

/// How long the caller waits for the worker, and how long the worker keeps an answer.
inline constexpr unsigned PAC_WAIT_MS = 15000;
inline constexpr unsigned PAC_ANSWER_LIMIT_MS = 10000;
