/* A small JSON writer for the control answers and the journal. */
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace qorsim {

class json {
public:
    json &obj()
    {
        sep();
        s_ += '{';
        return *this;
    }
    json &end_obj()
    {
        s_ += '}';
        return *this;
    }
    json &arr(std::string_view k)
    {
        key(k);
        s_ += '[';
        return *this;
    }
    json &arr()
    {
        sep();
        s_ += '[';
        return *this;
    }
    json &end_arr()
    {
        s_ += ']';
        return *this;
    }
    json &obj(std::string_view k)
    {
        key(k);
        s_ += '{';
        return *this;
    }

    json &kv(std::string_view k, std::string_view v)
    {
        key(k);
        str(v);
        return *this;
    }
    json &kv(std::string_view k, const char *v)
    {
        key(k);
        str(v ? v : "");
        return *this;
    }
    json &kv(std::string_view k, const std::string &v)
    {
        key(k);
        str(v);
        return *this;
    }
    json &kv(std::string_view k, bool v)
    {
        key(k);
        s_ += v ? "true" : "false";
        return *this;
    }
    json &kv(std::string_view k, int64_t v)
    {
        key(k);
        num(v);
        return *this;
    }
    json &kv(std::string_view k, uint64_t v)
    {
        key(k);
        unum(v);
        return *this;
    }
    json &kv(std::string_view k, int v) { return kv(k, static_cast<int64_t>(v)); }
    json &kv(std::string_view k, unsigned v) { return kv(k, static_cast<uint64_t>(v)); }
    json &kv(std::string_view k, long long v) { return kv(k, static_cast<int64_t>(v)); }
    json &kv(std::string_view k, unsigned long long v) { return kv(k, static_cast<uint64_t>(v)); }
    json &kv(std::string_view k, double v)
    {
        key(k);
        char b[32];
        snprintf(b, sizeof(b), "%.6f", v);
        s_ += b;
        return *this;
    }
    /* A value that is already JSON. */
    json &raw(std::string_view k, std::string_view v)
    {
        key(k);
        s_ += v;
        return *this;
    }
    json &val(int64_t v)
    {
        sep();
        num(v);
        return *this;
    }
    json &val(std::string_view v)
    {
        sep();
        str(v);
        return *this;
    }

    const std::string &str() const { return s_; }

    static void escape(std::string &out, std::string_view v)
    {
        for (unsigned char c : v) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    char b[8];
                    snprintf(b, sizeof(b), "\\u%04x", c);
                    out += b;
                } else {
                    out += static_cast<char>(c);
                }
            }
        }
    }

private:
    void sep()
    {
        if (s_.empty())
            return;
        char b = s_.back();
        if (b != '[' && b != '{' && b != ':')
            s_ += ',';
    }
    void key(std::string_view k)
    {
        sep();
        str(k);
        s_ += ':';
    }
    void str(std::string_view v)
    {
        s_ += '"';
        escape(s_, v);
        s_ += '"';
    }
    void num(int64_t v) { s_ += std::to_string(v); }
    void unum(uint64_t v) { s_ += std::to_string(v); }

    std::string s_;
};

} // namespace qorsim
