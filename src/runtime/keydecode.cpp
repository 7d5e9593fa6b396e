/*
 * Turns input bytes into the package's key codes and holds keys typed ahead. Terminal bytes go one
 * at a time into feed(), a state machine whose finished sequences pass through the dispatch
 * methods and the code tables to emit(), which fills the ring that pop() drains. The decoder has
 * no clock, so its caller must notice the quiet time and call timeout(), and must check room()
 * before feeding, because a full ring drops keys. pipe_readkey() instead pulls a whole key from a
 * ByteSource and keeps no state between calls. TypeAhead is a separate linear buffer.
 */
#include "runtime/keydecode.h"

#include "runtime/screen.h"

namespace ost {

// The plane is ignored: Shift+Up gives 139 just as Up does.
int nav_key_code(NavKey k, int) {
    switch (k) {
    case NavKey::Up: return 139;
    case NavKey::Down: return 138;
    case NavKey::Left: return 136;
    case NavKey::Right: return 140;
    case NavKey::Home: return 158;
    case NavKey::End: return 133;
    case NavKey::Insert: return 156;
    case NavKey::Delete: return 127;
    case NavKey::PageUp: return 146;
    case NavKey::PageDown: return 148;
    }
    return 0;
}

int function_key_code(int n, int plane) {
    if (n < 1 || n > 12) return 0;
    switch (plane) {
    // Codes overlap between planes: plain F11 is 170 + 0 = 170, and Alt+F1 is 169 + 1 = 170, so a
    // reader of the code cannot tell them apart.
    case 0: return n <= 10 ? 159 + n : 170 + (n - 11);
    case 1: return n <= 10 ? 191 + n : 202 + (n - 11);
    // Alt with F7 to F12 gives 0, which emit() discards.
    case 2: return n <= 6 ? 169 + n : 0;
    case 3: return n <= 6 ? 201 + n : 0;
    default: return 0;
    }
}

int backtab_code(int plane) { return plane == 1 ? 157 : plane == 0 ? 9 : 0; }

int extended_key_code(int e) {
    // Four runs map by their offset, so 86 gives 192 + 2 = 194; the scattered codes go through the
    // switch.
    if (e >= 59 && e <= 68) return 160 + (e - 59);
    if (e >= 84 && e <= 93) return 192 + (e - 84);
    if (e >= 94 && e <= 99) return 170 + (e - 94);
    if (e >= 104 && e <= 109) return 202 + (e - 104);
    switch (e) {
    case 15: return 157;
    case 71: return 158;
    case 72: return 139;
    case 73: return 146;
    case 75: return 136;
    case 77: return 140;
    case 79: return 133;
    case 80: return 138;
    case 81: return 148;
    case 82: return 156;
    case 83: return 127;
    case 133: return 170;
    case 134: return 171;
    case 135: return 202;
    case 136: return 203;
    case 145: return 151;
    case 151: return 149;
    case 152: return 131;
    case 153: return 150;
    case 155: return 129;
    case 157: return 130;
    case 160: return 132;
    case 162: return 134;
    case 166: return 141;
    default: return -1;
    }
}

// ---- xterm decoder ----------------------------------------------------------------------

std::size_t KeyDecoder::room() const {
    // The reserve of 34 covers a time-out's worst case, ESC plus 32 stored bytes. An empty queue
    // gives (256 - 34) / 2 = 111. The comparison comes before the subtraction because these are
    // unsigned and would wrap.
    std::size_t free = kQueue - count_, reserve = sizeof seq_ + 2;
    return free > reserve ? (free - reserve) / 2 : 0;
}

// Keys queued before the match are dropped with it; without a match the queue stays as it was.
bool KeyDecoder::take_through(int code) {
    for (std::size_t i = 0; i < count_; ++i) {
        // The text mark is masked off, so a typed byte of the same value matches too.
        if ((queue_[(head_ + i) % kQueue] & ~kTextByte) != code) continue;
        head_ = (head_ + i + 1) % kQueue;
        count_ -= i + 1;
        return true;
    }
    return false;
}

void KeyDecoder::emit(int code) {
    // Code 0 means no key in the tables, so callers can pass their results here unchecked.
    if (code == 0 || count_ >= kQueue) return;
    queue_[(head_ + count_) % kQueue] = code;
    ++count_;
}

int KeyDecoder::pop() {
    if (count_ == 0) return 0;
    int k = queue_[head_];
    head_ = (head_ + 1) % kQueue;
    --count_;
    last_text_ = (k & kTextByte) != 0;
    return k & ~kTextByte;
}

// A character key: the terminal's Backspace (DEL) is the console's 8; NUL (Ctrl+Space,
// Ctrl+2) has no entry in any plane and is dropped.
void KeyDecoder::emit_char(uint8_t b) {
    if (b == 0) return;
    // 127 is already the Delete key's code, hence 8 for DEL. The mark keeps typed bytes apart from
    // key codes: byte 0xC3 is 195, which is also Shift+F4.
    emit(b == 0x7F ? 8 : b >= 0x80 ? b | kTextByte : b);
}

int KeyDecoder::modifier_plane() const {
    // The second parameter is 1 plus a bit mask, Shift 1 and Alt 2. ESC [ 1 ; 4 P gives mask 3, so
    // plane 3 and code 202. The Ctrl bit is ignored.
    int mod = (nparams_ >= 2 && params_[1] >= 1) ? params_[1] - 1 : 0;
    bool shift = mod & 1, alt = (mod & 2) || alt_;
    return (alt ? 2 : 0) + (shift ? 1 : 0);
}

void KeyDecoder::abort_to_plain() {
    // Unfinished or unknown-to-us escape: ESC itself, then the other bytes as typed.
    uint8_t saved[sizeof seq_];
    std::size_t n = seq_len_;
    for (std::size_t i = 0; i < n; ++i) saved[i] = seq_[i];
    state_ = State::Ground;
    seq_len_ = 0;
    emit(27);
    for (std::size_t i = 0; i < n; ++i) {
        if (saved[i] == 0x1B)
            emit(27);
        else
            emit_char(saved[i]);
    }
}

// A lone ESC becomes 27, and an unfinished ESC [ becomes 27 and '['.
void KeyDecoder::timeout() {
    if (state_ == State::Ground) return;
    abort_to_plain();
}

void KeyDecoder::feed(uint8_t b) {
    // Recorded before the state is examined, so seq_len_ already counts the current byte. The
    // opening ESC is not stored; abort_to_plain() emits it separately.
    if (state_ != State::Ground && seq_len_ < sizeof seq_) seq_[seq_len_++] = b;
    switch (state_) {
    case State::Ground:
        if (b == 0x1B) {
            state_ = State::Esc;
            alt_ = false;
            seq_len_ = 0;
        } else {
            emit_char(b);
        }
        return;
    case State::Esc:
        if (b == '[' || b == 'O') {
            state_ = b == '[' ? State::Csi : State::Ss3;
            nparams_ = 0;
            params_[0] = params_[1] = params_[2] = params_[3] = 0;
            param_seen_ = private_ = overflow_ = false;
        } else if (b == 0x1B) {
            state_ = State::EscEsc;
        } else {
            // Alt with a character key delivers the character.
            state_ = State::Ground;
            seq_len_ = 0;
            emit_char(b);
        }
        return;
    case State::EscEsc:
        if (b == '[' || b == 'O') {
            alt_ = true;
            state_ = b == '[' ? State::Csi : State::Ss3;
            nparams_ = 0;
            params_[0] = params_[1] = params_[2] = params_[3] = 0;
            param_seen_ = private_ = overflow_ = false;
        } else {
            // ESC ESC x: the first ESC was a key of its own.
            emit(27);
            // The second ESC may open a sequence itself, so the byte is fed again as if it
            // followed that one. ESC ESC a gives 27, then 'a'.
            state_ = State::Esc;
            seq_len_ = 0;
            alt_ = false;
            feed(b);
        }
        return;
    case State::Csi:
    case State::Ss3:
        if (b >= '0' && b <= '9') {
            if (nparams_ == 0) nparams_ = 1;
            int& p = params_[nparams_ - 1];
            // The check stops growth at 99999 at most, so a long run of digits cannot overflow the
            // int.
            if (p < 10000) p = p * 10 + (b - '0');
            param_seen_ = true;
        } else if (b == ';' || b == ':') {
            if (nparams_ == 0) nparams_ = 1;
            if (nparams_ < 4)
                ++nparams_;
            else
                overflow_ = true;
        } else if (b >= '<' && b <= '?') {
            private_ = true;
        } else if (b == '[' && state_ == State::Csi && nparams_ == 0 && !param_seen_ && seq_len_ == 2) {
            state_ = State::CsiBracket;
        } else if (b >= 0x20 && b <= 0x2F) {
            overflow_ = true;  // intermediates: no key of ours has them
        } else if (b >= 0x40 && b <= 0x7E) {
            State s = state_;
            // A final byte ends the sequence even when it is no key of ours, so unknown sequences
            // are swallowed whole and not typed as text.
            state_ = State::Ground;
            seq_len_ = 0;
            if (!overflow_ && !private_) {
                if (s == State::Csi)
                    dispatch_csi(b);
                else
                    dispatch_ss3(b);
            }
            alt_ = false;
        } else {
            // A control byte inside a sequence: give up on it and start over with the byte.
            state_ = State::Ground;
            seq_len_ = 0;
            alt_ = false;
            // The state is Ground by now, so this nested call goes one level deep. The bytes
            // collected before are discarded.
            feed(b);
        }
        return;
    case State::CsiBracket:
        state_ = State::Ground;
        seq_len_ = 0;
        if (b >= 'A' && b <= 'E') emit(function_key_code(b - 'A' + 1, alt_ ? 2 : 0));  // Linux console F1..F5
        alt_ = false;
        return;
    }
}

void KeyDecoder::dispatch_ss3(uint8_t f) {
    // SS3 keys; some terminals put the modifier as the only parameter (ESC O 2 P).
    if (f == 'M') {  // keypad Enter
        emit(13);
        return;
    }
    if (nparams_ == 1 && params_[0] > 1) {
        // Moves the modifier to where modifier_plane() looks. ESC O 2 P becomes parameters 1 and
        // 2, so plane 1 and code 192.
        params_[1] = params_[0];
        params_[0] = 1;
        nparams_ = 2;
    }
    dispatch_csi(f);
}

void KeyDecoder::dispatch_csi(uint8_t f) {
    int plane = modifier_plane();
    int p1 = nparams_ >= 1 ? params_[0] : 0;
    switch (f) {
    case 'A': emit(nav_key_code(NavKey::Up, plane)); return;
    case 'B': emit(nav_key_code(NavKey::Down, plane)); return;
    case 'C': emit(nav_key_code(NavKey::Right, plane)); return;
    case 'D': emit(nav_key_code(NavKey::Left, plane)); return;
    case 'H': emit(nav_key_code(NavKey::Home, plane)); return;
    case 'F': emit(nav_key_code(NavKey::End, plane)); return;
    case 'P': case 'Q': case 'R': case 'S':
        // A cursor position report such as ESC [ 24 ; 80 R also ends in R; a first parameter above
        // 1 rules it out.
        if (p1 <= 1) emit(function_key_code(f - 'P' + 1, plane));
        return;
    // ESC [ Z carries no modifier, so Shift is added here to get 157. With Alt the plane is 3 and
    // the key is dropped.
    case 'Z': emit(backtab_code(plane | 1)); return;  // back-tab is Shift+Tab
    case '~':
        switch (p1) {
        case 1: case 7: emit(nav_key_code(NavKey::Home, plane)); return;
        case 2: emit(nav_key_code(NavKey::Insert, plane)); return;
        case 3: emit(nav_key_code(NavKey::Delete, plane)); return;
        case 4: case 8: emit(nav_key_code(NavKey::End, plane)); return;
        case 5: emit(nav_key_code(NavKey::PageUp, plane)); return;
        case 6: emit(nav_key_code(NavKey::PageDown, plane)); return;
        // The numbering skips 16 and 22, hence three offsets: 15 - 10 is F5, 17 - 11 is F6, 23 -
        // 12 is F11.
        case 11: case 12: case 13: case 14: case 15:
            emit(function_key_code(p1 - 10, plane));
            return;
        case 17: case 18: case 19: case 20: case 21:
            emit(function_key_code(p1 - 11, plane));
            return;
        case 23: case 24:
            emit(function_key_code(p1 - 12, plane));
            return;
        default: return;
        }
    default: return;  // focus, mouse and other reports are not keys
    }
}

// ---- pipe mode -----------------------------------------------------------------------------

int pipe_key_offset(int ch) {
    if (ch >= '1' && ch <= '9') return ch - '1';
    switch (ch) {
    case ':': return 9;
    case ';': return 10;
    case '"': return 11;
    case '\'': return 12;
    case '`': return 13;
    case '~': return 14;
    default: return -1;
    }
}

// *ended is only ever set to true, so the caller must initialise it. A read error ends the input
// just as a broken pipe does, and 3 is the interrupt key's code.
int pipe_readkey(ByteSource& src, bool* ended) {
    int b = src.read_byte();
    if (b == ByteSource::kEnd || b == ByteSource::kError) {
        *ended = true;
        return 3;
    }
    // BEL with nothing ready behind it is a key of its own; testing ready() first avoids blocking
    // for a second byte.
    if (b != 7 || !src.ready()) return b;
    int c = src.read_byte();
    if (c < 0) {
        *ended = true;
        return 3;
    }
    // Without a prefix the second byte is itself the key character: BEL 3 gives 160 + 2 = 162,
    // while BEL [ 2 gives 192 + 1 = 193.
    int base = 160, y = c;
    bool prefix = true;
    switch (c) {
    case '[': base = 192; break;
    case ']': base = 202; break;
    case '<': base = 224; break;
    default: prefix = false; break;
    }
    if (prefix) {
        if (!src.ready()) {
            printmsg(2, "unknown keypress subvalue=%d, y=%d", base, 0);
            return base;
        }
        y = src.read_byte();
        if (y < 0) {
            *ended = true;
            return 3;
        }
    }
    int off = pipe_key_offset(y);
    if (off < 0) {
        printmsg(2, "unknown keypress subvalue=%d, y=%d", base, y);
        // The unknown byte is consumed, and the caller gets the group's first code.
        return base;
    }
    return base + off;
}

// ---- type-ahead ------------------------------------------------------------------------------

bool TypeAhead::append(int key) {
    // take() does not lower count, so slots already read stay used until the buffer is emptied:
    // after 80 appends and one take it is still full.
    if (full()) return false;
    slot[count++] = key;
    return true;
}

int TypeAhead::take() {
    if (empty()) {
        clear();
        return 0;
    }
    int k = slot[pos];
    pos = pos >= kSlots - 1 ? 0 : pos + 1;
    // Taking the last key resets both indexes, which makes the whole buffer usable again.
    if (pos == 0 || pos >= count) clear();
    return k;
}

}  // namespace ost
