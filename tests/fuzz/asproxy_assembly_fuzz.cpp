// libFuzzer target for the stream receiver's packet sequences: the input is
// cut into packets (a 2-byte length before each); every packet goes through
// the FEC router, its rebuilt packets and itself through the video frame
// assembler (and itself through the assembler of the extended element), and
// the same bytes through the cursor assembler, with frames
// extracted after each packet as the receive channel does. Every buffer is
// released at the end (LeakSanitizer checks the references). Built and run
// by scripts/fuzz.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "as/vantor/asproxy/media/fec_router.h"
#include "as/vantor/asproxy/media/frame_assembler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Orrery::CSimpleBufferPoolMostSharing pool("fuzz", 32);
    {
        Orrery::ClientRtpPacketProcess router;
        Orrery::FrameAssembler video;
        Orrery::FrameAssembler video_ex(true);
        Orrery::CursorFrameAssembler cursor;
        std::vector<Orrery::VideoFrameRecord> frames;
        std::vector<Orrery::CursorFrameRecord> cursors;
        size_t at = 0;
        while (at + 2 <= size) {
            const size_t n = std::min<size_t>(size - at - 2, size_t{data[at]} << 8 | data[at + 1]);
            at += 2;
            Orrery::CSimpleBuffer* packet = pool.GetBuffer(static_cast<uint32_t>(n));
            if (packet == nullptr) break;
            if (n != 0) std::memcpy(packet->Data(), data + at, n);
            packet->SetLength(static_cast<uint32_t>(n));
            at += n;
            std::vector<Orrery::CSimpleBuffer*> rebuilt;
            router.ProcessPacket(packet, &pool, &rebuilt);
            for (Orrery::CSimpleBuffer* r : rebuilt) {
                if (r->GetLength() > r->Size()) std::abort();
                video.Insert(r);
                r->ReleaseRecyclable();
            }
            video.Insert(packet);
            video.Extract(&pool, &frames);
            video_ex.Insert(packet);
            video_ex.Extract(&pool, &frames);
            cursor.Insert(packet);
            cursor.Extract(&pool, &cursors);
            packet->ReleaseRecyclable();
        }
        for (Orrery::VideoFrameRecord& f : frames)
            if (f.buffer != nullptr) f.buffer->ReleaseRecyclable();
        for (Orrery::CursorFrameRecord& c : cursors)
            if (c.buffer != nullptr) c.buffer->ReleaseRecyclable();
    }
    if (pool.InUse() != 0) std::abort();  // a reference was lost
    return 0;
}
