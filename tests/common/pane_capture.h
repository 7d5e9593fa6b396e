// Reading a tmux pane: its captured text as rows of characters, and the attributes of
// each cell as our console shows them (header-only; shared by the emulation tests).
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace ost_test {

using Rows = std::vector<std::u32string>;

inline std::u32string decode_utf8(const std::string& s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        int n = b < 0x80 ? 0 : b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
        char32_t c = n == 0 ? b : n == 1 ? (b & 0x1F) : n == 2 ? (b & 0x0F) : (b & 0x07);
        ++i;
        for (int k = 0; k < n && i < s.size(); ++k, ++i) c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
        out.push_back(c);
    }
    return out;
}

inline std::string encode_utf8(const std::u32string& s) {
    std::string out;
    for (char32_t c : s) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

inline void trim_right(std::u32string& s) {
    while (!s.empty() && s.back() == U' ') s.pop_back();
}

inline std::string show(const Rows& rows) {
    std::string out;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        char num[24];
        std::snprintf(num, sizeof num, "%2zu|", r + 1);
        out += num + encode_utf8(rows[r]) + "\n";
    }
    return out;
}

inline bool contains(const Rows& rows, const std::string& text) {
    const std::u32string t = decode_utf8(text);
    for (const auto& r : rows)
        if (r.find(t) != std::u32string::npos) return true;
    return false;
}

// The rows of a capture made without -e, trailing spaces removed.
inline Rows pane_rows(const std::string& captured, int rows_wanted) {
    Rows rows(1);
    for (char32_t c : decode_utf8(captured)) {
        if (c == U'\n') rows.emplace_back();
        else rows.back().push_back(c);
    }
    rows.resize(static_cast<std::size_t>(rows_wanted));
    for (auto& r : rows) trim_right(r);
    return rows;
}

// How a cell looks, as far as our console can show it: bold (and faint) are shown dim,
// reverse video is reverse; underline and blink have no console form.
enum Look : int { kPlain = 0, kDim = 1, kReverse = 2, kUnknown = 4 };
using Looks = std::vector<std::vector<int>>;

inline std::vector<int> sgr_params(const std::u32string& s, std::size_t from, std::size_t to) {
    std::vector<int> v(1, 0);
    for (std::size_t i = from; i < to; ++i) {
        if (s[i] == U';') v.push_back(0);
        else if (s[i] >= U'0' && s[i] <= U'9') v.back() = v.back() * 10 + static_cast<int>(s[i] - U'0');
    }
    return v;
}

// Walks a capture made with -e: calls sgr(params) for each SGR and cell(row, char) for
// each character.
inline void walk(const std::string& captured, const std::function<void(const std::vector<int>&)>& sgr,
                 const std::function<void(std::size_t, char32_t)>& cell) {
    const std::u32string s = decode_utf8(captured);
    std::size_t row = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == 0x1B && i + 1 < s.size() && s[i + 1] == U'[') {
            std::size_t j = i + 2;
            while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7E)) ++j;
            if (j < s.size() && s[j] == U'm') sgr(sgr_params(s, i + 2, j));
            i = j;
        } else if (s[i] == U'\n') {
            ++row;
        } else if (s[i] >= 0x20) {
            cell(row, s[i]);
        }
    }
}

// Our console draws attributes as colours: dim clears the foreground's intensity bit and
// reverse inverts both colours. `plain` is the (row, column) of a cell in plain text.
inline Looks console_looks(const std::string& captured, std::pair<int, int> plain, int rows_wanted) {
    std::vector<std::vector<std::pair<int, int>>> colours(static_cast<std::size_t>(rows_wanted));
    int fg = -1, bg = -1;
    walk(captured,
         [&](const std::vector<int>& ps) {
             for (std::size_t k = 0; k < ps.size(); ++k) {
                 int p = ps[k];
                 if (p == 0) fg = bg = -1;
                 else if (p >= 30 && p <= 37) fg = p - 30;
                 else if (p >= 90 && p <= 97) fg = p - 90 + 8;
                 else if (p == 39) fg = -1;
                 else if (p >= 40 && p <= 47) bg = p - 40;
                 else if (p >= 100 && p <= 107) bg = p - 100 + 8;
                 else if (p == 49) bg = -1;
                 else if ((p == 38 || p == 48) && k + 2 < ps.size() && ps[k + 1] == 5) {
                     (p == 38 ? fg : bg) = ps[k + 2];
                     k += 2;
                 }
             }
         },
         [&](std::size_t row, char32_t) {
             if (row < colours.size()) colours[row].emplace_back(fg, bg);
         });
    Looks looks(static_cast<std::size_t>(rows_wanted));
    const auto& rowc = colours[static_cast<std::size_t>(plain.first - 1)];
    if (static_cast<std::size_t>(plain.second) > rowc.size()) return looks;
    const auto [pf, pb] = rowc[static_cast<std::size_t>(plain.second - 1)];
    for (std::size_t r = 0; r < colours.size(); ++r) {
        for (const auto& [f, b] : colours[r]) {
            int look = kUnknown;
            if (pf >= 0 && pb >= 0) {
                for (int l : {0, 1, 2, 3}) {  // plain, dim, reverse, both
                    int ef = l & kDim ? (pf & ~8) : pf, eb = pb;
                    if (l & kReverse) {
                        ef ^= 15;
                        eb ^= 15;
                    }
                    if (f == ef && b == eb) look = l;
                }
            }
            looks[r].push_back(look);
        }
    }
    return looks;
}

inline const char* look_name(int l) {
    switch (l) {
    case kPlain: return "plain";
    case kDim: return "dim";
    case kReverse: return "reverse";
    case kDim | kReverse: return "dim reverse";
    default: return "an unexpected colour";
    }
}

}  // namespace ost_test
