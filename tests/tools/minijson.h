// A strict JSON reader for checking the tool's --json output (RFC 8259 grammar; numbers as
// doubles). Parse throws std::runtime_error on anything that is not one complete JSON value.
#pragma once

#include <cctype>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

// Parses JSON text into a tree of JNode values for test assertions. JParser::Parse is the only
// entry point: it walks the string once with an index. Value dispatches on the first character and
// recurses through objects and arrays, String decodes escapes, and Fail throws with the current
// offset. Each JNode fills only the fields its kind uses. operator[] and Has read object members;
// operator[] throws and Has returns false when the node is not an object or lacks the key.
struct JNode {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<JNode> items;
    // A std::map, so the order of members in the text is not kept and keys come back sorted.
    std::map<std::string, JNode> members;

    const JNode& operator[](const std::string& key) const
    {
        const auto it = members.find(key);
        // Throws for a missing key or a non-object node, so a test fails loudly instead of reading
        // a default JNode.
        if (kind != Object || it == members.end())
            throw std::runtime_error("no member " + key);
        return it->second;
    }
    bool Has(const std::string& key) const { return kind == Object && members.count(key) > 0; }
};

class JParser {
public:
    static JNode Parse(const std::string& s)
    {
        JParser p(s);
        p.Space();
        JNode n = p.Value();
        p.Space();
        // Anything left after the value and its trailing whitespace is rejected, so "1 2" fails at
        // offset 2.
        if (p.i_ != s.size())
            p.Fail("trailing characters");
        return n;
    }

private:
    // s_ is a reference, so the parser must not outlive the string; Parse keeps p local to ensure
    // that.
    explicit JParser(const std::string& s) : s_(s) {}
    [[noreturn]] void Fail(const std::string& what) const
    {
        throw std::runtime_error("JSON: " + what + " at " + std::to_string(i_));
    }
    void Space()
    {
        // Only the four JSON whitespace characters are skipped.
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
            ++i_;
    }
    bool Take(const char* word)
    {
        const std::string w(word);
        // Value checks i_ < size before any Take, so the position passed to compare is always in
        // range.
        if (s_.compare(i_, w.size(), w) != 0)
            return false;
        i_ += w.size();
        return true;
    }
    JNode Value()
    {
        if (i_ >= s_.size())
            Fail("unexpected end");
        JNode n;
        const char c = s_[i_];
        if (c == '{') {
            n.kind = JNode::Object;
            ++i_;
            Space();
            if (i_ < s_.size() && s_[i_] == '}') {
                ++i_;
                return n;
            }
            for (;;) {
                Space();
                if (i_ >= s_.size() || s_[i_] != '"')
                    Fail("key expected");
                const std::string key = String();
                Space();
                if (i_ >= s_.size() || s_[i_++] != ':')
                    Fail("':' expected");
                Space();
                // A repeated key is an error rather than last-wins, so output that repeats a key
                // fails the parse.
                if (n.members.count(key))
                    Fail("duplicate key " + key);
                n.members[key] = Value();
                Space();
                if (i_ < s_.size() && s_[i_] == ',') {
                    ++i_;
                    continue;
                }
                if (i_ < s_.size() && s_[i_] == '}') {
                    ++i_;
                    return n;
                }
                Fail("',' or '}' expected");
            }
        }
        if (c == '[') {
            n.kind = JNode::Array;
            ++i_;
            Space();
            if (i_ < s_.size() && s_[i_] == ']') {
                ++i_;
                return n;
            }
            for (;;) {
                Space();
                n.items.push_back(Value());
                Space();
                if (i_ < s_.size() && s_[i_] == ',') {
                    ++i_;
                    continue;
                }
                if (i_ < s_.size() && s_[i_] == ']') {
                    ++i_;
                    return n;
                }
                Fail("',' or ']' expected");
            }
        }
        if (c == '"') {
            n.kind = JNode::String;
            n.text = String();
            return n;
        }
        // Literals are tried only after the structural and string cases. A prefix such as tru
        // falls through to the number branch and fails with value expected.
        if (Take("true")) {
            n.kind = JNode::Bool;
            n.boolean = true;
            return n;
        }
        if (Take("false")) {
            n.kind = JNode::Bool;
            return n;
        }
        if (Take("null"))
            return n;
        n.kind = JNode::Number;
        const size_t start = i_;
        if (s_[i_] == '-')
            ++i_;
        // A leading zero takes exactly one digit. In 012 the 0 ends the number, and the 1 is then
        // rejected by whoever reads next.
        if (i_ < s_.size() && s_[i_] == '0')
            ++i_;
        else if (!Digits())
            Fail("value expected");
        if (i_ < s_.size() && s_[i_] == '.') {
            ++i_;
            if (!Digits())
                Fail("digits expected");
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-'))
                ++i_;
            if (!Digits())
                Fail("digits expected");
        }
        // The substring has already been checked against the grammar, so stod sees only a valid
        // number: -0.5e+3 gives -500.
        n.number = std::stod(s_.substr(start, i_ - start));
        return n;
    }
    bool Digits()
    {
        const size_t start = i_;
        while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_])))
            ++i_;
        return i_ > start;
    }
    std::string String()
    {
        ++i_;  // opening quote
        std::string out;
        // Bytes at or above 0x80 are copied unchanged, so raw UTF-8 in the input passes through.
        while (i_ < s_.size() && s_[i_] != '"') {
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c < 0x20)
                Fail("control character in string");
            if (c != '\\') {
                out += char(c);
                ++i_;
                continue;
            }
            if (++i_ >= s_.size())
                Fail("unfinished escape");
            const char e = s_[i_++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                if (i_ + 4 > s_.size())
                    Fail("short \\u escape");
                const unsigned v = unsigned(std::stoul(s_.substr(i_, 4), nullptr, 16));
                i_ += 4;
                if (v < 0x80) {
                    out += char(v);
                } else if (v < 0x800) {
                    out += char(0xC0 | (v >> 6));
                    out += char(0x80 | (v & 0x3F));
                } else {
                    out += char(0xE0 | (v >> 12));
                    out += char(0x80 | ((v >> 6) & 0x3F));
                    out += char(0x80 | (v & 0x3F));
                }
                break;
            }
            default: Fail("bad escape");
            }
        }
        // Reaching the end without a closing quote is an error; otherwise i_ steps past the quote.
        if (i_ >= s_.size())
            Fail("unterminated string");
        ++i_;
        return out;
    }

    const std::string& s_;
    size_t i_ = 0;
};
