// The machine's own files and folders behind the transfer engines' file interface.
#include "platform/pathio.h"
#include "xfer/xfer_io.h"

namespace ost {

namespace {

class DiskFolder : public XferFolder {
public:
    explicit DiskFolder(DirSearch* search) : search_(search) {}
    ~DiskFolder() override { dir_search_close(search_); }
    DiskFolder(const DiskFolder&) = delete;
    DiskFolder& operator=(const DiskFolder&) = delete;
    bool next(DirFound* found) override { return dir_search_next(search_, found); }

private:
    DirSearch* search_;
};

}  // namespace

std::unique_ptr<XferFolder> XferFiles::search(const char* dir, const char* pattern) {
    DirSearch* s = dir_search_open(dir, pattern);
    if (!s) return nullptr;
    return std::make_unique<DiskFolder>(s);
}

bool XferFiles::status(const char* path, uint64_t* size, std::time_t* mtime) {
    return file_status(path, size, mtime);
}

bool XferFiles::is_regular(const char* path) {
    return platform::file_kind(path) == platform::FileKind::Regular;
}

bool XferFiles::set_mtime(const char* path, std::time_t mtime) { return file_set_mtime(path, mtime); }

bool XferFiles::set_mode(const char* path, unsigned mode) { return file_set_mode(path, mode); }

int XferFiles::open_replacement(const char* path, std::FILE** out, std::string* temp) {
    return platform::open_replacement(path, out, temp);
}

int XferFiles::commit_replacement(const std::string& temp, const char* path) {
    return platform::commit_replacement(temp, path);
}

void XferFiles::drop_replacement(const std::string& temp) { platform::drop_replacement(temp); }

}  // namespace ost
