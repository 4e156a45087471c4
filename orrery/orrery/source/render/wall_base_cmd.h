// The base of the wall renderer's commands about one window of the live tree
// (shared by the files that queue them).
#pragma once

#include "orrery/orrery/source/render/wall_renderer_base.h"

namespace Orrery {

class CWallRendererBase::CBaseCmd : public CWallRendererBase::ICmd {
public:
    CBaseCmd(CInnerWndMgr* mgr, void* key) : mgr_(mgr), key_(key) {}
    void* GetKey() override { return key_; }

protected:
    CInnerWndMgr* mgr_;
    void* key_;
};

}  // namespace Orrery
