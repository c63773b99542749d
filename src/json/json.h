// The ordered JSON value model of the server and its text forms.
//
// A Value is one of six kinds: null, boolean, number (kept as its decimal
// text), string (UTF-8), list, or object (Obj: an ordered list of Members).
// Objects keep their member order and numbers keep the text they were read
// or produced as, so a parsed document is written back unchanged.
//
// Building values from C++ is meant to be short:
//
//   json::Obj o{{"id", 1}, {"name", name}, {"tags", tags}, {"at", 12.5},
//               {"ok", json::List{true, nullptr}}, {"sub", json::Obj{}}};
//
// Integers, doubles, strings, bools, std::optional, vectors, maps (sorted by
// key), smart pointers and records with a `ToJSON()` member (or a free
// `ToJSON(const T&)` found by argument-dependent lookup) all convert to a
// Value implicitly. A double is written in Python's float form (5.0, 1e-05)
// by every writer.
//
// A conversion that cannot succeed (a NaN double, a record whose ToJSON
// fails) does not throw: it yields an "invalid" value that carries the
// error. The compact writer fails on it, the Python-compatible writers write
// null in its place, PyRepr writes nothing for it and Truthy counts it true.
// ToValue reports it as an error.
#pragma once

#include <array>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace orim::json {

// Error kinds of this module; every error of the reader has kErrSyntax,
// kErrTrailing or kErrDepth as its kind.
inline constexpr ErrorKind kErrSyntax{"json: syntax error"};
inline constexpr ErrorKind kErrTrailing{"json: trailing data"};
inline constexpr ErrorKind kErrDepth{"json: nesting too deep"};
// A value that has no JSON form (NaN, infinities, a failed record).
inline constexpr ErrorKind kErrUnsupported{"json: unsupported value"};

// The deepest nesting of lists and objects that ParseJSON accepts. The
// reader, the writers, the copy, comparison and destruction of a value and
// Rebuild (which cleaning, capping and step slimming use) keep their own
// stacks on the heap, so a value at this depth is handled on a thread with
// a small stack too.
inline constexpr size_t kMaxDepth = 4000;

class Value;
struct Member;
class Obj;

using List = std::vector<Value>;

// A number held as its decimal text. The model never re-formats it.
struct Number {
  std::string Text;
  bool operator==(const Number&) const = default;
};

// JSON text that is to be read as a value when converted (null when empty).
struct RawJSON {
  std::string Text;
};

// The ordered object: members in the order every writer writes them.
// Lookups scan the members in order and see the first member with a key.
class Obj {
 public:
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  Obj() = default;
  Obj(std::initializer_list<Member> members);
  explicit Obj(std::vector<Member> members);

  // The value of the first member with the key; nullptr when none has it.
  const Value* Get(std::string_view key) const;
  Value* Get(std::string_view key);
  // The value of the first member with the key; null when none has it.
  const Value& Val(std::string_view key) const;
  bool Has(std::string_view key) const;

  // Copies: With replaces the first member with the key in its place (or
  // appends the pair), Without drops every member with the key, Pick takes
  // the first member of each requested key in the order requested.
  Obj With(std::string key, Value value) const;
  Obj Without(std::string_view key) const;
  Obj Pick(std::initializer_list<std::string_view> keys) const;
  Obj Pick(const std::vector<std::string>& keys) const;

  // In-place forms of the above for code that builds an object step by
  // step: Set is With on this object, Add appends without looking, Remove
  // is Without on this object.
  Obj& Set(std::string key, Value value);
  Obj& Add(std::string key, Value value);
  Obj& Remove(std::string_view key);

  // The compact JSON text of the object.
  Result<std::string> MarshalJSON() const;

  size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  void reserve(size_t n) { members_.reserve(n); }
  iterator begin() { return members_.begin(); }
  iterator end() { return members_.end(); }
  const_iterator begin() const { return members_.begin(); }
  const_iterator end() const { return members_.end(); }
  const std::vector<Member>& Members() const { return members_; }
  std::vector<Member>& Members() { return members_; }

  bool operator==(const Obj& other) const;

 private:
  template <class Keys>
  Obj PickKeys(const Keys& keys) const;

  std::vector<Member> members_;
};

namespace detail {

// Converter<T>::Convert(const T&) -> Value, specialised below for every
// C++ type that converts. The bodies follow the definition of Value.
template <class T>
struct Converter;

template <class T>
concept Convertible = requires(const T& t) { Converter<std::remove_cvref_t<T>>::Convert(t); };

template <class T>
concept CharLike = std::same_as<T, char> || std::same_as<T, signed char> ||
                   std::same_as<T, unsigned char> || std::same_as<T, char8_t> ||
                   std::same_as<T, char16_t> || std::same_as<T, char32_t> ||
                   std::same_as<T, wchar_t>;

template <class T>
concept StringLike = std::convertible_to<const T&, std::string_view>;

struct Invalid;

}  // namespace detail

class Value {
 public:
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kList, kObj, kInvalid };

  Value() = default;
  // Copying and destroying a nested value walk it with a stack on the heap,
  // never one call per level.
  Value(const Value& o) {
    if (o.HasElements()) {
      CopyTree(o);
    } else {
      v_ = o.v_;
    }
  }
  Value(Value&& o) noexcept;
  Value& operator=(const Value& o);
  Value& operator=(Value&& o) noexcept;
  ~Value() {
    if (HasElements()) ReleaseTree();
  }
  Value(std::nullptr_t) {}
  Value(std::nullopt_t) {}
  template <class B>
    requires std::same_as<B, bool>
  Value(B b) : v_(b) {}
  Value(Number n) : v_(std::move(n)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  // A null pointer is the null value.
  Value(const char* s) {
    if (s) v_ = std::string(s);
  }
  Value(List l) : v_(std::move(l)) {}
  Value(Obj o) : v_(std::move(o)) {}
  // Every other convertible C++ type: integers, doubles, optionals,
  // containers, maps, records with ToJSON...
  template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, Value> && detail::Convertible<T>)
  Value(const T& t) : Value(detail::Converter<std::remove_cvref_t<T>>::Convert(t)) {}

  // A value that failed to convert; it carries the error.
  static Value Invalid(Error err);

  Kind Which() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return Which() == Kind::kNull; }
  bool IsBool() const { return Which() == Kind::kBool; }
  bool IsNumber() const { return Which() == Kind::kNumber; }
  bool IsString() const { return Which() == Kind::kString; }
  bool IsList() const { return Which() == Kind::kList; }
  bool IsObj() const { return Which() == Kind::kObj; }
  bool IsInvalid() const { return Which() == Kind::kInvalid; }
  // Whether the value is one of the six kinds (not an invalid one).
  bool IsModel() const { return !IsInvalid(); }

  // Typed access: a pointer to the held value, or nullptr for another kind.
  const bool* IfBool() const { return std::get_if<bool>(&v_); }
  const Number* IfNumber() const { return std::get_if<Number>(&v_); }
  const std::string* IfString() const { return std::get_if<std::string>(&v_); }
  std::string* IfString() { return std::get_if<std::string>(&v_); }
  const List* IfList() const { return std::get_if<List>(&v_); }
  List* IfList() { return std::get_if<List>(&v_); }
  const Obj* IfObj() const { return std::get_if<Obj>(&v_); }
  Obj* IfObj() { return std::get_if<Obj>(&v_); }
  // The error of an invalid value; nullptr for a model value.
  const Error* IfInvalid() const;

  // Conveniences for reading decoded documents.
  // The string's text, or empty for another kind.
  std::string_view Str() const;
  // A boolean's value, or false for another kind.
  bool Bool() const;
  // A number whose text is a whole decimal integer within int64.
  std::optional<int64_t> Int() const;
  // A number whose text reads as a finite double.
  std::optional<double> Double() const;
  // Member lookup on an object value (nullptr / null when not an object).
  const Value* Get(std::string_view key) const;
  const Value& Val(std::string_view key) const;
  const Value& operator[](std::string_view key) const { return Val(key); }

  // The compact JSON text.
  Result<std::string> MarshalJSON() const;

  // Structural equality; numbers compare by text, objects by member order.
  bool operator==(const Value& other) const;

 private:
  using Rep = std::variant<std::monostate, bool, Number, std::string, List, Obj,
                           std::shared_ptr<const detail::Invalid>>;
  // A list or an object (empty or not): what the copy and the destructor
  // must walk.
  bool HasElements() const { return IsList() || IsObj(); }
  void CopyTree(const Value& root);
  void ReleaseTree() noexcept;

  Rep v_;
};

struct Member {
  std::string Key;
  Value Val;
  bool operator==(const Member&) const = default;
};

inline Value::Value(Value&& o) noexcept = default;
inline Value& Value::operator=(Value&& o) noexcept = default;

// Builds an object member by member under the rule of ParseJSON and of text
// cleaning: a repeated key keeps the position of its first occurrence and
// takes the last value. Small objects find a repeat by scanning, bigger ones
// through an index, so a wide object costs linear time.
class ObjBuilder {
 public:
  void reserve(size_t n) { members_.reserve(n); }
  size_t size() const { return members_.size(); }

  // The slot for the value of `key`: the member that already holds the
  // key, its value reset to null, or a new member at the end. The reference
  // stays valid until the next call.
  Value& Slot(std::string key) {
    if (index_ || members_.size() >= kScanLimit) return IndexedSlot(std::move(key));
    for (auto& m : members_) {
      if (m.Key == key) {
        m.Val = Value();
        return m.Val;
      }
    }
    return members_.emplace_back(Member{std::move(key), Value()}).Val;
  }

  // The finished object; the builder is left empty.
  Obj Take();

 private:
  // Objects up to this size find a repeated key by scanning.
  static constexpr size_t kScanLimit = 16;
  Value& IndexedSlot(std::string key);

  std::vector<Member> members_;
  std::unique_ptr<std::unordered_map<std::string, size_t>> index_;  // key -> member
};

// ---------------------------------------------------------------------------
// Reading and writing.

// UnescapeChar gives the character a one-letter JSON escape stands for
// (the letter after the backslash of \" \\ \/ \b \f \n \r \t), or -1 for
// any other letter ("u" included: its four digits are the caller's).
constexpr int UnescapeChar(char e) {
  switch (e) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return -1;
  }
}

// ParseJSON reads exactly one JSON value. Objects keep the first position and
// the last value of a repeated key; numbers keep their text; invalid UTF-8
// and unpaired surrogate escapes in strings become U+FFFD. Anything but white
// space after the value fails with "store: trailing data after JSON value";
// nesting deeper than kMaxDepth fails with kErrDepth.
Result<Value> ParseJSON(std::string_view text);

// ToValue checks that a value converted cleanly: an invalid value, or a list
// holding one (lists are checked down to the first object), is the error.
Result<Value> ToValue(const Value& v);

// The compact text: no blanks, members in order, UTF-8 as is, no HTML
// escaping. Fails on an invalid value anywhere inside.
Result<std::string> Marshal(const Value& v);
Result<void> AppendJSON(std::string& out, const Value& v);
// The same for an object, without copying it into a Value first.
Result<std::string> Marshal(const Obj& o);
Result<void> AppendJSON(std::string& out, const Obj& o);
// A size the compact text of v has at least (exactly, when no string needs
// an escape), counted without writing it: room to reserve for a large text.
size_t CompactSizeAtLeast(const Value& v);
// The compact text with <, > and & written as \u003c, \u003e and \u0026,
// for files that may end up inside a web page.
Result<std::string> MarshalHTMLSafe(const Value& v);
Result<std::string> MarshalHTMLSafe(const Obj& o);
// The compact text with strings in Chars::kScript's form.
Result<std::string> MarshalScriptSafe(const Value& v);

// How the writers spell a string's characters; all of them escape '"',
// '\\' and the control characters below U+0020 (as \b \t \n \f \r, else
// \u00XX) and nothing else below U+0080:
// - kUTF8: every valid character as it is, an invalid byte as U+FFFD;
// - kASCII: every character from U+0080 up as a \u escape (a surrogate pair
//   above U+FFFF), an invalid byte as \ufffd;
// - kScript: as kUTF8, but U+2028 and U+2029 as \u2028 and \u2029 and an
//   invalid byte as \ufffd, so that the text reads the same as a JavaScript
//   literal (the HTTP API's answers).
enum class Chars { kUTF8, kASCII, kScript };
// Appends the quoted JSON string of a text.
void AppendQuoted(std::string& out, std::string_view s, Chars chars);
inline void AppendQuoted(std::string& out, std::string_view s, bool ascii_only) {
  AppendQuoted(out, s, ascii_only ? Chars::kASCII : Chars::kUTF8);
}

// Python's json.dumps text (", " and ": " separators, Python number forms).
// Fails only when the argument itself does not convert; a member or element
// that does not convert is written as null.
Result<std::string> PyDumps(const Value& v, bool ascii_only);
// json.dumps with an indent of `indent` spaces (0: line breaks only).
Result<std::string> PyDumpsIndent(const Value& v, int indent, bool ascii_only);
// An object always converts (its members are met one by one), so these
// always succeed; they spare the copy of the object into a Value.
Result<std::string> PyDumps(const Obj& o, bool ascii_only);
Result<std::string> PyDumpsIndent(const Obj& o, int indent, bool ascii_only);

// A number text in Python's form: floats through PyFloat, "-0" as "0",
// everything else (integers, numbers beyond double range) unchanged.
std::string PyNumber(std::string_view text);
// Python's repr of a double ("0.0", "1e+16", "1e-05", "-0.0", "5e-324";
// "NaN", "Infinity", "-Infinity").
std::string PyFloat(double d);
// The shortest round-trip text of a double with an exponent only below 1e-6
// or from 1e21 up ("5", "0.1", "1e-7", "1e+21"): the form in which a record's
// floating-point field is written when it must not look like Python's.
std::string JSONFloat(double d);
// (A number text is read as a double with base::ParseFloat.)

// Python's int() and float() of a value, in the forms the stored data and
// the rules read (the forms of a text are in base/py.h):
// - PyIntOrZero: a number's integer part (toward zero), a text of one
//   optional sign and ASCII digits only (no white space, no underscores), true
//   1; clipped at the int64 bounds; 0 for anything else, a number beyond the
//   double range and a malformed text included. The usage report's counts.
// - PyFloatLenient: float() of a number or a text (underscores removed
//   wherever they stand, ASCII white space trimmed, then
//   base::PyFloatOfText: "inf" and "nan" read, a number beyond the double
//   range an infinity), true 1, false 0; nullopt for null, lists, objects
//   and malformed texts. The media tools' and the media budget's values.
// - PyFloatOfNumber: a boolean (1, 0) or a number only, a text is no number;
//   a number beyond the double range is NaN rather than an infinity. The
//   rules' comparisons and fields.
int64_t PyIntOrZero(const Value& v);
std::optional<double> PyFloatLenient(const Value& v);
std::optional<double> PyFloatOfNumber(const Value& v);

// Python's truth value: null, false, zero numbers, empty strings, lists and
// objects are false; an invalid value is true.
bool Truthy(const Value& v);
// Python's repr text (None, True, 'text', [1, 2], {'k': 'v'}); characters
// above U+007F are never escaped.
std::string PyRepr(const Value& v);
std::string PyRepr(const Obj& o);
// The same walk with strings and keys in base::PyReprMessage's form (only
// backslash, \n, \r, \t and the chosen quote escaped): the tool arguments'
// validation messages.
std::string PyReprMessage(const Value& v);
// Python's str: a string's own text, any other value's repr.
std::string PyStr(const Value& v);

// Rebuild gives a value of the same shape as root, made with an explicit
// stack on the heap, so that a deeply nested value costs memory rather than
// the thread's stack. The visitor decides what each part becomes:
//   std::optional<Value> Node(const Value& v): what stands in v's place,
//     taken as it is; nullopt (for a list or an object only) to rebuild v
//     from its rebuilt elements;
//   std::string Key(const std::string& key): an object key's new text;
//   static constexpr bool kMergeKeys: whether keys that come out equal merge
//     as in ObjBuilder (the first position, the last value), or are all
//     kept in order.
template <class V>
Value Rebuild(const Value& root, V& visitor);

// ---------------------------------------------------------------------------
// Conversions from C++ types. Extend by giving a record a `ToJSON()` member
// (returning Value, Obj or Result of either) or a free `ToJSON(const T&)`.

namespace detail {

struct Invalid {
  Error err;
};

// The first invalid value in a list tree (objects are not entered: their
// members are converted only when a writer meets them); nullptr when none.
const Error* FirstInvalid(const Value& v);

Value IntegerValue(long long v);
Value UnsignedValue(unsigned long long v);
Value DoubleValue(double d);
Value RawValue(std::string_view text);
Value SortedObj(std::vector<std::pair<std::string, Value>> members);
// Turns a conversion result into a value (an error into an invalid value).
inline Value FromResult(Value v) { return v; }
inline Value FromResult(Obj o) { return Value(std::move(o)); }
template <class T>
Value FromResult(Result<T> r) {
  if (!r) return Value::Invalid(std::move(r).error());
  return Value(std::move(*r));
}
template <class T>
Value FromResult(std::expected<T, Error> r) {
  if (!r) return Value::Invalid(std::move(r).error());
  return Value(std::move(*r));
}

template <class T>
concept HasMemberToJSON = requires(const T& t) { t.ToJSON(); };
template <class T>
concept HasFreeToJSON = requires(const T& t) { ToJSON(t); };

template <class T>
  requires(std::integral<T> && !std::same_as<T, bool> && !CharLike<T>)
struct Converter<T> {
  static Value Convert(T v) {
    if constexpr (std::is_signed_v<T>) {
      return IntegerValue(static_cast<long long>(v));
    } else {
      return UnsignedValue(static_cast<unsigned long long>(v));
    }
  }
};

template <std::floating_point T>
struct Converter<T> {
  static Value Convert(T v) { return DoubleValue(static_cast<double>(v)); }
};

template <>
struct Converter<RawJSON> {
  static Value Convert(const RawJSON& r) { return RawValue(r.Text); }
};

template <class T>
  requires Convertible<T> || std::constructible_from<Value, const T&>
struct Converter<std::optional<T>> {
  static Value Convert(const std::optional<T>& o) {
    if (!o) return Value();
    return Value(*o);
  }
};

template <class T>
struct Converter<std::shared_ptr<T>> {
  static Value Convert(const std::shared_ptr<T>& p) {
    if (!p) return Value();
    return Value(*p);
  }
};

template <class T>
struct Converter<std::unique_ptr<T>> {
  static Value Convert(const std::unique_ptr<T>& p) {
    if (!p) return Value();
    return Value(*p);
  }
};

// A list converts element by element; the first failure fails it whole.
template <class Seq>
Value ListOf(const Seq& seq) {
  List out;
  if constexpr (requires { seq.size(); }) out.reserve(seq.size());
  for (const auto& e : seq) {
    Value v(e);
    if (v.IsInvalid()) return v;
    out.push_back(std::move(v));
  }
  return Value(std::move(out));
}

template <class T, class A>
  requires(!std::same_as<T, Value>)
struct Converter<std::vector<T, A>> {
  static Value Convert(const std::vector<T, A>& v) { return ListOf(v); }
};

template <class T, size_t N>
  requires(!CharLike<T>)
struct Converter<std::array<T, N>> {
  static Value Convert(const std::array<T, N>& v) { return ListOf(v); }
};

// A map from text keys converts to an Obj in ascending byte order of keys.
template <class M>
Value MapOf(const M& m) {
  std::vector<std::pair<std::string, Value>> members;
  members.reserve(m.size());
  for (const auto& [k, v] : m) {
    Value val(v);
    if (val.IsInvalid()) return val;
    members.emplace_back(std::string(std::string_view(k)), std::move(val));
  }
  return SortedObj(std::move(members));
}

template <StringLike K, class V, class C, class A>
struct Converter<std::map<K, V, C, A>> {
  static Value Convert(const std::map<K, V, C, A>& m) { return MapOf(m); }
};

template <StringLike K, class V, class H, class E, class A>
struct Converter<std::unordered_map<K, V, H, E, A>> {
  static Value Convert(const std::unordered_map<K, V, H, E, A>& m) { return MapOf(m); }
};

template <class T>
  requires(HasMemberToJSON<T> && !std::same_as<T, Value> && !std::same_as<T, Obj>)
struct Converter<T> {
  static Value Convert(const T& t) { return FromResult(t.ToJSON()); }
};

template <class T>
  requires(HasFreeToJSON<T> && !HasMemberToJSON<T> && !std::same_as<T, Value> &&
           !std::same_as<T, Obj>)
struct Converter<T> {
  static Value Convert(const T& t) { return FromResult(ToJSON(t)); }
};

struct RebuildFrame {
  const List* list = nullptr;  // the list being rebuilt, or
  const Obj* obj = nullptr;    // the object being rebuilt
  size_t next = 0;             // its next element
  List out_list;
  std::vector<Member> out_members;
  ObjBuilder builder;
  Value* dest = nullptr;       // where the finished value goes
};

}  // namespace detail

template <class V>
Value Rebuild(const Value& root, V& visitor) {
  if (std::optional<Value> whole = visitor.Node(root)) return std::move(*whole);
  Value result;
  // A deque keeps every frame (and so every slot a child will fill) in
  // place while more frames are added.
  std::deque<detail::RebuildFrame> stack;
  auto open = [&stack](const Value& src, Value* dest) {
    detail::RebuildFrame& f = stack.emplace_back();
    f.dest = dest;
    if (const List* l = src.IfList()) {
      f.list = l;
      f.out_list.reserve(l->size());
    } else {
      f.obj = src.IfObj();
      if constexpr (V::kMergeKeys) {
        f.builder.reserve(f.obj->size());
      } else {
        f.out_members.reserve(f.obj->size());
      }
    }
  };
  open(root, &result);
  while (!stack.empty()) {
    detail::RebuildFrame& f = stack.back();
    if (f.list != nullptr) {
      if (f.next == f.list->size()) {
        *f.dest = Value(std::move(f.out_list));
        stack.pop_back();
        continue;
      }
      const Value& e = (*f.list)[f.next++];
      if (std::optional<Value> r = visitor.Node(e)) {
        f.out_list.push_back(std::move(*r));
        continue;
      }
      // The parent list is not touched again until the child is done, so
      // the slot stays where it is.
      Value* slot = &f.out_list.emplace_back();
      open(e, slot);
      continue;
    }
    if (f.next == f.obj->size()) {
      if constexpr (V::kMergeKeys) {
        *f.dest = Value(f.builder.Take());
      } else {
        *f.dest = Value(Obj(std::move(f.out_members)));
      }
      stack.pop_back();
      continue;
    }
    const Member& m = f.obj->Members()[f.next++];
    std::string key = visitor.Key(m.Key);
    std::optional<Value> r = visitor.Node(m.Val);
    Value* slot;
    if constexpr (V::kMergeKeys) {
      slot = &f.builder.Slot(std::move(key));
    } else {
      slot = &f.out_members.emplace_back(Member{std::move(key), Value()}).Val;
    }
    if (r) {
      *slot = std::move(*r);
    } else {
      open(m.Val, slot);
    }
  }
  return result;
}

}  // namespace orim::json
