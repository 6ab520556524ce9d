#include "trace.h"

#include "apdu.h"

namespace cardmw {

Trace::Trace(const std::string& target) {
    if (target.empty())
        return;
    if (target == "-") {
        file_ = stderr;
        return;
    }
    // Binary: the same bytes on every platform (Windows text mode would turn
    // each line end into CR LF).
    file_ = std::fopen(target.c_str(), "ab");
    ownsFile_ = file_ != nullptr;
    if (file_ == nullptr)
        std::fprintf(stderr, "card layer: cannot open trace file %s\n", target.c_str());
}

Trace::~Trace() {
    if (ownsFile_)
        std::fclose(file_);
}

std::string Trace::commandText(ByteView apdu) {
    if (apdu.size() <= 5 || !carriesSecret(apdu[1]))
        return toHex(apdu, " ");
    // Header and length bytes stay visible; the data field is masked. The
    // data's extent comes from the APDU's own length field so that a
    // malformed command cannot unmask anything: everything after the header
    // and length is masked.
    std::size_t headerSize = 5;
    if (apdu[4] == 0 && apdu.size() > 7)
        headerSize = 7;
    std::string text = toHex(apdu.first(headerSize), " ");
    for (std::size_t i = headerSize; i < apdu.size(); ++i) text += " **";
    return text;
}

void Trace::command(ByteView apdu) {
    if (!enabled())
        return;
    write("> " + commandText(apdu));
}

void Trace::response(ByteView apdu, double milliseconds) {
    if (!enabled())
        return;
    char time[32];
    std::snprintf(time, sizeof time, "  %.2f ms", milliseconds);
    write("< " + toHex(apdu, " ") + time);
}

void Trace::note(const std::string& text) {
    if (!enabled())
        return;
    write("# " + text);
}

void Trace::write(const std::string& line) {
    std::lock_guard lock(mutex_);
    std::fputs(line.c_str(), file_);
    std::fputc('\n', file_);
    std::fflush(file_);
}

}  // namespace cardmw
