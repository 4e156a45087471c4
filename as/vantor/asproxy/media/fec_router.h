// Forward error correction over RTP: the receiver's router keeps the
// protected data packets (payload types 98 and 99, marked in their
// frame-information element) and the parity packets of each block, and
// rebuilds the missing data packets of a block, whole RTP packets with their
// headers, once it holds as many packets as the block has data packets.
//
// Wire format of a parity packet after its RTP header: parity index (1 byte,
// the packet carries code row k + index), base sequence number (2), k (1), r
// (1), length parity (2), payload parity (the rest, at most 1500 bytes).
//
// The receive channel owns the router and serialises every call into it;
// the router, its list and its groups have no lock. The router never
// changes the packet it is given and holds references of its own. Data
// packets over 1500 bytes are not kept: a block could not be rebuilt into
// 1500-byte buffers from them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "as/vantor/asproxy/media/reed_solomon.h"
#include "orrery/orrery/source/core/recycling.h"

namespace Orrery {

inline constexpr uint32_t kFecMaxPacket = 1500;
inline constexpr uint8_t kDefaultFecPayloadType = 110;

// One stored packet: holds one reference of its buffer while it lives.
class IFecBufferManage {
public:
    virtual ~IFecBufferManage() = default;
    virtual const uint8_t* GetData() const = 0;
    virtual uint32_t GetLength() const = 0;
    virtual CSimpleBuffer* AddRef() = 0;
    virtual void Release() = 0;
};

class SimpleBufferManage final : public IFecBufferManage {
public:
    // Takes one new reference of `buffer`.
    explicit SimpleBufferManage(CSimpleBuffer* buffer) : buffer_(buffer) { buffer_->AddRefRecyclable(); }
    ~SimpleBufferManage() override { Release(); }
    SimpleBufferManage(const SimpleBufferManage&) = delete;
    SimpleBufferManage& operator=(const SimpleBufferManage&) = delete;

    const uint8_t* GetData() const override { return buffer_ == nullptr ? nullptr : buffer_->Data(); }
    uint32_t GetLength() const override { return buffer_ == nullptr ? 0 : buffer_->GetLength(); }
    CSimpleBuffer* AddRef() override {
        buffer_->AddRefRecyclable();
        return buffer_;
    }
    void Release() override {
        if (buffer_ != nullptr) buffer_->ReleaseRecyclable();
        buffer_ = nullptr;
    }

private:
    CSimpleBuffer* buffer_;
};

using FecHolder = std::unique_ptr<IFecBufferManage>;

class FecRtpPacketGroupBase;
using FecGroupMap = std::map<uint16_t, std::unique_ptr<FecRtpPacketGroupBase>>;

// The protected data packets seen, with the block start and end marks. It
// borrows the router's received set, group map and completed set: a block
// that arrives whole is finished here (its group deleted, its base
// completed).
class DataRtpPacketListBase {
public:
    DataRtpPacketListBase(std::set<uint16_t>* received, FecGroupMap* groups, std::set<uint16_t>* completed)
        : received_(received), groups_(groups), completed_(completed) {}
    virtual ~DataRtpPacketListBase() = default;
    DataRtpPacketListBase(const DataRtpPacketListBase&) = delete;
    DataRtpPacketListBase& operator=(const DataRtpPacketListBase&) = delete;

    // Stores the holder's packet under its sequence number (replacing and
    // releasing one stored before) and notes the number as received. 1 when
    // the packet's block-information element does not check (also for a
    // payload type that has none; the packet stays stored until it expires);
    // 0 otherwise. A checked packet without the protected bit is removed
    // again.
    int AddPacket(FecHolder holder);
    // Stored packets with (sequence - base) mod 2^16 below `count`.
    uint32_t CountInRange(uint16_t base, uint32_t count) const;
    // Removes (and releases) stored packets in that range and their marks.
    void RemoveRange(uint16_t base, uint32_t count);

    std::set<uint16_t> starts;
    std::set<uint16_t> ends;
    std::map<uint16_t, FecHolder> stored;

protected:
    std::set<uint16_t>* received_;
    FecGroupMap* groups_;
    std::set<uint16_t>* completed_;
};

class ClientDataRtpPacketList final : public DataRtpPacketListBase {
public:
    using DataRtpPacketListBase::DataRtpPacketListBase;
};

// One block: its shape, what has arrived and its decode workspace.
class FecRtpPacketGroupBase {
public:
    virtual ~FecRtpPacketGroupBase() = default;

    // Ties the group to the data list and counts the stored packets of its
    // range (base to base + k - 1) as received.
    void Attach(DataRtpPacketListBase* list);

    uint16_t base = 0;
    uint8_t k = 0;
    uint8_t r = 0;
    uint8_t data_received = 0;
    uint8_t parity_received = 0;
    uint8_t to_recover = 0;
    uint32_t ssrc = 0;  // of the first parity packet (kept, never compared)
    std::map<uint16_t, FecHolder> parity;
    rs::RsDecodeWorkspace workspace;

protected:
    DataRtpPacketListBase* list_ = nullptr;  // borrowed
};

// Its destruction releases its parity packets and forgets the stored data
// packets of its range.
class ClientFecRtpPacketGroup final : public FecRtpPacketGroupBase {
public:
    ~ClientFecRtpPacketGroup() override;
};

class PacketFecProcessBase {
public:
    enum : int { handled = 0, refused = 1 };

    PacketFecProcessBase();
    virtual ~PacketFecProcessBase();
    PacketFecProcessBase(const PacketFecProcessBase&) = delete;
    PacketFecProcessBase& operator=(const PacketFecProcessBase&) = delete;

    // 0 handled (stored or ignored), 1 malformed or refused. Rebuilt packets
    // are appended to `out`, one reference each for the caller; a buffer of
    // valid length 0 is a failed rebuild the caller discards.
    int ProcessPacket(CSimpleBuffer* packet, CSimpleBufferPoolBase* pool, std::vector<CSimpleBuffer*>* out);
    // False (nothing changed) for a value with bit 7 set.
    bool SetPayloadType(uint8_t payload_type);
    uint8_t PayloadType() const { return payload_type_; }

    size_t GroupCount() const { return groups_.size(); }
    size_t StoredCount() const { return list_->stored.size(); }
    bool IsCompleted(uint16_t base) const { return completed_.count(base) != 0; }

protected:
    virtual std::unique_ptr<FecRtpPacketGroupBase> NewPacketGroup() = 0;
    virtual int ProcessFecPacket(CSimpleBuffer* packet, CSimpleBufferPoolBase* pool, std::vector<CSimpleBuffer*>* out);

private:
    int ProcessDataPacket(CSimpleBuffer* packet, CSimpleBufferPoolBase* pool, std::vector<CSimpleBuffer*>* out);
    void Recover(FecRtpPacketGroupBase& group, CSimpleBufferPoolBase* pool, std::vector<CSimpleBuffer*>* out);
    void FinishGroup(uint16_t base, CSimpleBufferPoolBase* pool, std::vector<CSimpleBuffer*>* out);
    void DeleteGroup(uint16_t base);
    void CheckExpired(uint16_t reference);

    std::set<uint16_t> completed_;
    std::set<uint16_t> received_;
    FecGroupMap groups_;
    std::unique_ptr<DataRtpPacketListBase> list_;  // a ClientDataRtpPacketList
    uint16_t expiry_counter_ = 0;
    uint8_t payload_type_ = kDefaultFecPayloadType;
};

class ClientRtpPacketProcess final : public PacketFecProcessBase {
protected:
    std::unique_ptr<FecRtpPacketGroupBase> NewPacketGroup() override;
};

}  // namespace Orrery
