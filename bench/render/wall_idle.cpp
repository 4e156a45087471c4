// The idle cost of a wall whose picture does not change: a 1920 x 1080
// memory wall of four windows with frames already given, left running for a
// number of seconds either unlocked (it composes every 33 ms regardless) or
// locked (it sleeps until a command or Redraw). Meant to be counted with
//   valgrind --tool=callgrind render_wall_idle unlocked 2
//   valgrind --tool=callgrind render_wall_idle locked 2
// and compared in instructions per second of running.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/render/memory_wall_renderer.h"
#include "orrery/orrery/source/render/wall_sub_renderer.h"

using namespace Orrery;

int main(int argc, char** argv) {
    if (argc < 3 || (std::string(argv[1]) != "locked" && std::string(argv[1]) != "unlocked")) {
        std::fprintf(stderr, "usage: %s locked|unlocked seconds\n", argv[0]);
        return 2;
    }
    const bool locked = std::string(argv[1]) == "locked";
    const int seconds = std::atoi(argv[2]);
    CContent::Instance(0)->Init();
    {
        const OrreryRect rect{0, 0, 1920, 1080};
        com_ptr<IWallRenderer> wall;
        if (CreateMemoryWallRenderer(&rect, wall.put()) != err::ok) return 1;
        std::vector<com_ptr<IWallSubRenderer>> windows;
        std::vector<uint8_t> pixels(960 * 540 * 3 / 2, 100);
        for (int i = 0; i < 4; ++i) {
            com_ptr<IWallSubRenderer> s;
            wall->CreateSubRenderer(0, s.put());
            const OrreryRect r{(i % 2) * 960, (i / 2) * 540, 960, 540};
            s->MoveWnd(&r);
            com_ptr<IMemoryBuffer> buffer;
            CMemoryBuffer::Create(static_cast<uint32_t>(pixels.size()), 64, buffer.put());
            uint8_t* data = nullptr;
            buffer->GetData(&data);
            std::memcpy(data, pixels.data(), pixels.size());
            buffer->SetLength(static_cast<uint32_t>(pixels.size()));
            com_ptr<IContainer> f;
            CreateContainer(f.put());
            const OrrerySize size{960, 540};
            SetFrameFormat(f.get(), kFormatI420);
            SetFrameSize(f.get(), &size);
            SetFrameInt_69DF7BB1(f.get(), 0);
            SetFrameBuffer(f.get(), buffer.get());
            void* raw = nullptr;
            s->QueryInterface(IID_IVideoWallSubRenderer, &raw);
            com_ptr<IVideoWallSubRenderer> in;
            in.attach(static_cast<IVideoWallSubRenderer*>(raw));
            in->Receive(f.get());
            windows.push_back(s);
        }
        wall->SetLocked(locked ? 1 : 0);
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        std::printf("%s wall ran %d s, %u pictures\n", argv[1], seconds,
                    static_cast<CMemoryWallRenderer*>(wall.get())->FramesDrawn());
    }
    CContent::Instance(0)->Uninit();
    return 0;
}
