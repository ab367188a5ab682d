// A plain http file server on loopback (see http_file_server.h).
#include "testbed/services/http_file_server.h"

#include <filesystem>

#include "win/machine.h"

namespace testbed::services {

// Answers one request per connection and then returns. The method is not looked at, so any request
// for a known path gets the file.
HttpFileServer::HttpFileServer()
    : m_server([this](int fd) {
          std::string head, rest;
          if (!readHead(fd, head, rest)) {
              return;
          }
          size_t sp1 = head.find(' ');
          size_t sp2 = head.find(' ', sp1 + 1);
          // The path is the text between the first two spaces, query string included, and must
          // equal a key given to put.
          std::string path = sp1 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
          std::pair<std::string, std::string> file;
          bool found;
          {
              // The count includes requests that end in a 404. The file is copied out so that the
              // lock is not held while a slow client receives it.
              std::lock_guard guard(m_lock);
              ++m_requests;
              auto it = m_files.find(path);
              found = it != m_files.end();
              if (found) {
                  file = it->second;
              }
          }
          if (!found) {
              sendAll(fd, "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
              return;
          }
          sendAll(fd, "HTTP/1.0 200 OK\r\nContent-Type: " + file.second + "\r\nContent-Length: " +
                          std::to_string(file.first.size()) + "\r\nConnection: close\r\n\r\n" + file.first);
      })
{
}

// Replaces an earlier file at the same path. A request already being answered keeps sending its
// own copy.
void HttpFileServer::put(const std::string& path, const std::string& body, const std::string& contentType)
{
    std::lock_guard guard(m_lock);
    m_files[path] = {body, contentType};
}

std::string HttpFileServer::url(const std::string& path) const { return "http://" + m_server.address() + path; }

int HttpFileServer::requests() const
{
    std::lock_guard guard(m_lock);
    return m_requests;
}

// Creates the folder if needed and overwrites an existing copy, so a rebuilt library replaces the
// old one. Failures surface as filesystem exceptions.
void installSystemLibrary(const std::string& builtFile, const std::string& windowsName)
{
    std::filesystem::path folder = win::hostPath("C:\\Windows\\System32");
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(builtFile, folder / windowsName, std::filesystem::copy_options::overwrite_existing);
}

} // namespace testbed::services
