// The QoS PDU header (type in one or two bytes, version byte), the tagged
// parameter value and the parameter table every QoS PDU ends with.
//
// Header: type 0..127 as one byte, 128..32767 as 0x80|high, low; then the
// version byte (low 5 bits the version). Value: u8 kind, u16 count, then the
// scalar (count 0) or count elements of the kind's width, big-endian.
// Table: u32 n, then n × (u32 key length, key bytes, value), keys in
// byte-wise ascending order.
//
// Codecs go through the status-keeping byte cursors; they return the
// cursor's status (0, 11, 12) or qos_out_of_range for a field out of range.
// Used on the owner's thread; a table may be shared by several PDUs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kpl {

struct msg_db_t;
class byte_writer_t;
class byte_reader_t;

// A field out of range (all bits set as an unsigned 32-bit result).
constexpr uint32_t qos_out_of_range = 0xFFFFFFFFu;

class para_value_t {
public:
    static constexpr uint8_t kind_empty = 0;
    static constexpr uint8_t kind_u8 = 1;
    static constexpr uint8_t kind_u16 = 2;
    static constexpr uint8_t kind_u32 = 3;
    static constexpr uint8_t kind_u64 = 4;

    void clear();
    void set_scalar(uint8_t kind, uint64_t value);
    // The scalar when the value is a scalar of `kind`, else 0.
    uint64_t get_scalar(uint8_t kind) const;
    // An array of `kind` (empty when `elements` is empty); stored with a
    // terminating 0 element.
    void set_array(uint8_t kind, const std::vector<uint64_t>& elements);
    // The elements (count + 1, the last 0) when this is an array of `kind`, else null.
    const std::vector<uint64_t>* get_array(uint8_t kind) const;
    bool is_array() const { return count_ != 0; }
    uint8_t kind() const { return kind_; }
    uint16_t count() const { return count_; }
    // An 8-bit array as text (up to its first zero).
    std::string text() const;
    uint32_t encoded_size() const;

    friend uint32_t write_para_value(byte_writer_t& w, const para_value_t& v);
    friend uint32_t read_para_value(byte_reader_t& r, para_value_t& v);

private:
    uint8_t kind_ = 0;
    uint16_t count_ = 0;
    uint64_t scalar_ = 0;
    std::vector<uint64_t> elements_;
};

// Value codec on the byte cursors: the writer's or reader's status. Reading
// checks that the bytes of the declared elements are there before it
// allocates them.
uint32_t write_para_value(byte_writer_t& w, const para_value_t& v);
uint32_t read_para_value(byte_reader_t& r, para_value_t& v);

// The interface id of a parameter table.
constexpr uint64_t iid_dyna_para_table = 0x20e822c27ull;

// What a QoS PDU's reader and writer see of its parameter table.
class dyna_para_table_it {
public:
    // The table's own part for iid_dyna_para_table, else null.
    virtual void* query(uint64_t iid) = 0;
    virtual uint32_t count() const = 0;
    // Inserts a copy, or replaces the value of an existing key.
    virtual void set(const std::string& key, const para_value_t& value) = 0;
    // Copies the key's value into `out`; false (and `out` untouched) when absent.
    virtual bool get(const std::string& key, para_value_t& out) const = 0;
    // A copy of the key's value, or an empty value.
    virtual para_value_t lookup(const std::string& key) const = 0;
    virtual void remove(const std::string& key) = 0;
    // Iteration in key order; null (and an empty `out`) past the end.
    virtual const std::string* first(para_value_t* out) = 0;
    virtual const std::string* next(para_value_t* out) = 0;
    virtual bool contains(const std::string& key) const = 0;

protected:
    virtual ~dyna_para_table_it() = default;
};

class dyna_para_table_t final : public dyna_para_table_it {
public:
    // A new empty table.
    static std::shared_ptr<dyna_para_table_t> create() { return std::make_shared<dyna_para_table_t>(); }
    ~dyna_para_table_t() override = default;

    void* query(uint64_t iid) override {
        return iid == iid_dyna_para_table ? static_cast<dyna_para_table_it*>(this) : nullptr;
    }
    uint32_t count() const override { return static_cast<uint32_t>(entries_.size()); }
    void set(const std::string& key, const para_value_t& value) override { entries_[key] = value; }
    bool get(const std::string& key, para_value_t& out) const override;
    para_value_t lookup(const std::string& key) const override;
    // Removing the entry the iteration stands on ends the iteration.
    void remove(const std::string& key) override;
    bool contains(const std::string& key) const override { return entries_.count(key) != 0; }
    const std::string* first(para_value_t* out) override;
    const std::string* next(para_value_t* out) override;

    uint32_t encoded_size() const;
    uint32_t encode(byte_writer_t& w) const;
    // Empties the table, then reads it; the first occurrence of a key wins.
    // Key lengths are checked against the bytes left before allocation.
    uint32_t decode(byte_reader_t& r);

private:
    std::map<std::string, para_value_t> entries_;
    std::map<std::string, para_value_t>::const_iterator cursor_{};
    bool cursor_valid_ = false;
};

// An 8-bit parameter looked up the QoS way: 255 when absent, the value for
// an 8-bit scalar, 0 for any other kind.
uint8_t qos_u8_param(const dyna_para_table_t* table, const std::string& key);

class pdu_base_t {
public:
    pdu_base_t() = default;
    explicit pdu_base_t(uint16_t type) { set_type(type); }
    virtual ~pdu_base_t() = default;

    virtual uint32_t encoded_size(bool body_only) const = 0;
    virtual uint32_t encode(byte_writer_t& w, bool body_only) = 0;
    virtual uint32_t decode(byte_reader_t& r, bool body_only) = 0;

    uint16_t type() const { return type_; }
    void set_type(uint16_t t) { type_ = t > 0x7FFF ? 0x7FFF : t; }
    uint8_t version_byte() const { return version_byte_; }
    void set_version_byte(uint8_t v) { version_byte_ = v; }
    uint8_t version() const { return version_byte_ & 0x1F; }
    void set_version() { version_byte_ = static_cast<uint8_t>((version_byte_ & 0xE0) | 1); }
    uint32_t header_size(bool body_only) const { return body_only ? 0 : (type_ <= 127 ? 2 : 3); }
    uint32_t encode_header(byte_writer_t& w, bool body_only) const;
    uint32_t decode_header(byte_reader_t& r, bool body_only);

    dyna_para_table_t* params() { return params_.get(); }
    const dyna_para_table_t* params() const { return params_.get(); }
    void set_params(std::shared_ptr<dyna_para_table_t> t) { params_ = std::move(t); }

protected:
    uint32_t table_size() const { return params_ ? params_->encoded_size() : 4; }
    uint32_t encode_table(byte_writer_t& w) const;
    // Reads the table only when the version is not 0, creating it when missing.
    uint32_t decode_table(byte_reader_t& r);

    uint16_t type_ = 0;
    uint8_t version_byte_ = 1;
    std::shared_ptr<dyna_para_table_t> params_ = std::make_shared<dyna_para_table_t>();
};

// 0 when the chain holds no unread byte, 3 when its first byte is 0x80 or
// more, else 2.
uint32_t peek_header_size(const msg_db_t* chain);

}  // namespace kpl
