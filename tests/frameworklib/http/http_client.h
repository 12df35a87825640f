// A small blocking HTTP client and loopback helpers for the server tests.
#pragma once

#include <map>
#include <string>

namespace httptest {

// A connected loopback TCP socket (-1 when the connection failed). from: the local address
// to connect from ("127.0.0.2" ...: every 127.x.y.z address is loopback), 127.0.0.1 when null.
int ConnectLoopback(int port, const char* from = nullptr);
bool SendAll(int fd, const std::string& data);
// Reads until the peer closes or timeoutMs pass without data.
std::string ReadUntilClose(int fd, int timeoutMs = 5000);
// Reads until text appears (or the time-out); returns what was read up to and including it.
std::string ReadUntil(int fd, const std::string& text, int timeoutMs = 5000);
// Closes a connection and drops what was read ahead on it (a later socket may get its number).
void Close(int fd);

struct Response {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    bool complete = false;
    std::string Header(const std::string& name) const;
};

// Reads one answer (status, headers, Content-Length body) from a connection.
Response ReadResponse(int fd, int timeoutMs = 5000);
// Opens a connection (from the given local address), sends the raw request, reads one answer
// and closes.
Response Exchange(int port, const std::string& raw, const char* from = nullptr);
// A GET with optional extra header lines ("Name: value\r\n").
Response Get(int port, const std::string& target, const std::string& headers = "",
             const char* from = nullptr);

// The header line of Basic credentials ("name:password").
std::string Basic(const std::string& credentials);
// The header line the server's own pages and scripts send with a request that changes something.
inline const std::string kOwnPage = "X-Varnolt-Request: 1\r\n";
// Basic credentials and that header: a script's request that changes something.
inline std::string Act(const std::string& credentials) {
    return Basic(credentials) + kOwnPage;
}

// A temporary folder that becomes the working directory for the test's life.
class TempCwd {
  public:
    TempCwd();
    ~TempCwd();
    const std::string& Path() const { return m_path; }

  private:
    std::string m_path;
    std::string m_old;
};

void WriteFile(const std::string& path, const std::string& data);

}  // namespace httptest
