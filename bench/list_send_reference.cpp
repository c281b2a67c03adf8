// The bare reference of bench/list_mail_bench.sh: the messages that an SMTP
// sink recorded (bench/smtp_sink.cpp's record file) sent once more, as they
// were, by a plain libcurl loop on one connection: one easy handle, one
// transfer a message.
//
//     list_send_reference <port> <record file>
//
// Prints "<messages> <seconds>" for the loop alone.

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Loads the whole record into memory, then replays it through one reused libcurl handle, so
// reading the file stays outside the timed loop. readRecord turns the record into Mail values;
// main points a fresh Reader at the data of each, and onRead hands that data to libcurl piece by
// piece during the transfer. The first failed transfer ends the run without a result line.
struct Mail {
    std::string from;
    std::vector<std::string> rcpts;
    std::string data;
};

struct Reader {
    const std::string* data = nullptr;
    size_t sent = 0;
};

// Returns 0 once sent has reached the data's size, which libcurl takes as the end of the upload.
// With 100 bytes and room for 64, the calls return 64, 36 and 0.
size_t onRead(char* buffer, size_t size, size_t count, void* userp)
{
    auto* r = static_cast<Reader*>(userp);
    const size_t n = std::min(size * count, r->data->size() - r->sent);
    std::memcpy(buffer, r->data->data() + r->sent, n);
    r->sent += n;
    return n;
}

// DATA completes a message, so its MAIL and RCPT lines must come before it; lines with another
// prefix are skipped.
std::vector<Mail> readRecord(const char* path)
{
    std::vector<Mail> mails;
    FILE* f = std::fopen(path, "rb");
    if (!f) {
        std::perror(path);
        std::exit(1);
    }
    char line[4096];
    Mail m;
    while (std::fgets(line, sizeof line, f)) {
        std::string l(line);
        if (!l.empty() && l.back() == '\n')
            l.pop_back();
        if (l.rfind("MAIL ", 0) == 0) {
            m = Mail();
            m.from = l.substr(5);
        } else if (l.rfind("RCPT ", 0) == 0) {
            m.rcpts.push_back(l.substr(5));
        } else if (l.rfind("DATA ", 0) == 0) {
            m.data.resize(std::strtoull(l.c_str() + 5, nullptr, 10));
            // The body is read by its byte count, not by lines, so a body line that begins with
            // "MAIL " is not taken for a record line. After "DATA 12" come 12 bytes and one
            // newline.
            if (std::fread(m.data.data(), 1, m.data.size(), f) != m.data.size() || std::fgetc(f) != '\n') {
                std::fprintf(stderr, "list_send_reference: the record is cut short\n");
                std::exit(1);
            }
            mails.push_back(std::move(m));
        }
    }
    std::fclose(f);
    return mails;
}

}   // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: list_send_reference PORT RECORD\n");
        return 2;
    }
    const std::vector<Mail> mails = readRecord(argv[2]);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* easy = curl_easy_init();
    const std::string url = std::string("smtp://127.0.0.1:") + argv[1] + "/localhost";
    const auto start = std::chrono::steady_clock::now();
    for (const Mail& m : mails) {
        curl_slist* rcpts = nullptr;
        for (const std::string& r : m.rcpts)
            rcpts = curl_slist_append(rcpts, r.c_str());
        Reader reader{&m.data, 0};
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_MAIL_FROM, m.from.c_str());
        curl_easy_setopt(easy, CURLOPT_MAIL_RCPT, rcpts);
        curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, curl_off_t(m.data.size()));
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &onRead);
        curl_easy_setopt(easy, CURLOPT_READDATA, &reader);
        const CURLcode rc = curl_easy_perform(easy);
        // libcurl does not copy the recipient list, so it must outlive the transfer.
        curl_slist_free_all(rcpts);
        if (rc != CURLE_OK) {
            std::fprintf(stderr, "list_send_reference: %s\n", curl_easy_strerror(rc));
            return 1;
        }
    }
    // Taken before the cleanup, so closing the connection is not counted, while the first
    // message's connect is.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    curl_easy_cleanup(easy);
    std::printf("%zu %.3f\n", mails.size(), seconds);
    return 0;
}
