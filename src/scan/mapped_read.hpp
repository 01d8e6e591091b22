// Reading files to compare them without copying their bytes out of the page cache first. A file is read
// through a mapping of a window of it; where its file system cannot map it, its bytes are copied into a
// buffer instead.
//
// A mapping has one hazard that reading with read() has not: when another program cuts the file short
// after it was mapped, touching a page past the new end raises SIGBUS, which would end the program.
// compare() catches that signal on the thread that raised it, for the two ranges it reads only, and
// reports which of them could not be read. A SIGBUS raised anywhere else is handled exactly as it would
// have been without us.
#pragma once

#include <cstddef>
#include <cstdint>

namespace larkspin::mapped {

class Reader {
  public:
    Reader() = default;
    // Takes fd, an open file of `size` bytes. window: how much of the file one mapping covers.
    Reader(int fd, std::int64_t size, std::size_t window = std::size_t{8} << 20);
    Reader(Reader&& other) noexcept;
    Reader& operator=(Reader&& other) noexcept;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader();

    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // The n bytes at offset (which lie within the size), or nullptr when they cannot be read. buffer
    // (n bytes) receives them when the file cannot be mapped. Valid until the next call.
    const char* at(std::int64_t offset, std::size_t n, char* buffer);

    // True when the file still has exactly the size it was opened with: one cut short inside its last
    // page, or grown, is not the file that was compared.
    bool stillOfSize() const;

    void close();

  private:
    void unmap();

    int fd_ = -1;
    std::int64_t size_ = 0;
    std::size_t window_ = 0;
    char* map_ = nullptr; // the mapped window, or null
    std::int64_t mapStart_ = 0;
    std::size_t mapLength_ = 0;
    bool copy_ = false; // the file system refused a mapping: read() from now on
};

enum class Outcome { Same, Different, FirstUnreadable, SecondUnreadable };

// Compares n bytes at a and b. When reading either raises SIGBUS, the comparison stops and names the
// one that could not be read.
Outcome compare(const char* a, const char* b, std::size_t n);

} // namespace larkspin::mapped
