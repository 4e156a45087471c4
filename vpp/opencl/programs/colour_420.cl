// Camera pictures in 4:2:0 (I420, NV12, NV21) to planar RGB, optionally
// rotated. One work item converts 8 x 2 pixels: columns 8x..8x+7, rows 2y and
// 2y+1; a work group of exactly 8 x 8 covers 64 x 16 pixels. The group first
// copies the chroma it needs (12 rows x 36 samples of U and of V, clamped to
// the chroma plane) into local tiles, so that neighbouring work items read
// each shared chroma sample from global memory once. For the quarter turns
// the group also transposes its converted block through local memory, so
// that the global writes go along output rows. The global size may exceed
// the picture: work items whose block lies outside it write nothing, but
// they still take part in every barrier.
//
// All constants are multiples of 1/128 and every division is by 16, so the
// results are exact on every device.

#define TILE_ROWS 12
#define TILE_COLS 36
#define BLOCK_ROWS 16
#define BLOCK_COLS 64

// Fills the chroma tiles of the group: tile row j is chroma row 8gy - 2 + j,
// tile column i chroma column 32gx - 2 + i, both clamped to the plane.
// layout 0 planar (U at off1, V at off2), 1 NV12 pairs (U first), 2 NV21 (V first).
inline void fill_chroma_tiles(__global const uchar* src, int off1, int off2, int pitch1, int layout, int cw, int ch,
                              __local uchar* tu, __local uchar* tv) {
    const int lx = get_local_id(0), ly = get_local_id(1);
    const int row0 = 8 * (int)get_group_id(1) - 2, col0 = 32 * (int)get_group_id(0) - 2;
    for (int j = ly; j < TILE_ROWS; j += 8) {
        const int r = clamp(row0 + j, 0, ch - 1);
        for (int i = lx; i < TILE_COLS; i += 8) {
            const int c = clamp(col0 + i, 0, cw - 1);
            uchar u, v;
            if (layout == 0) {
                u = src[off1 + r * pitch1 + c];
                v = src[off2 + r * pitch1 + c];
            } else {
                const uchar a = src[off1 + r * pitch1 + 2 * c], b = src[off1 + r * pitch1 + 2 * c + 1];
                u = layout == 1 ? a : b;
                v = layout == 1 ? b : a;
            }
            tu[j * TILE_COLS + i] = u;
            tv[j * TILE_COLS + i] = v;
        }
    }
}

// The upsampled chroma of pixel column 8x + 2k + side in the upper (rr 0) or
// lower (rr 1) row of the work item, from a tile: weights 9, 3, 3, 1 over 16.
inline int upsampled(__local const uchar* t, int k, int side, int rr) {
    const int lx = get_local_id(0), ly = get_local_id(1);
    const int j = ly + 2;               // the work item's chroma row in the tile
    const int i = 4 * lx + k + 2;       // its chroma column z = 4x + k
    const int n = side == 0 ? i - 1 : i + 1;
    const int vr = rr == 0 ? j - 1 : j + 1;
    const int e = 3 * t[j * TILE_COLS + i] + t[vr * TILE_COLS + i];
    const int en = 3 * t[j * TILE_COLS + n] + t[vr * TILE_COLS + n];
    return (3 * e + en + 8) >> 4;
}

void subkernel1(__global const uchar* src, int off1, int off2, int pitch0, int pitch1, __global uchar* dst,
                int doff1, int doff2, int dpitch0, int dpitch1, int2 size, int rotate, int layout,
                __local uchar* tu, __local uchar* tv, __local uchar* sr, __local uchar* sg, __local uchar* sb) {
    const int x = get_global_id(0), y = get_global_id(1);
    const int lx = get_local_id(0), ly = get_local_id(1);
    const int W = size.x, H = size.y;
    const int wb = W / 8, hb = H / 2;
    const int wq = 8 * wb, hq = 2 * hb;
    const bool inside = x < wb && y < hb;
    const bool turn = rotate == 1 || rotate == 3;
    if (rotate < 0 || rotate > 3) return;  // uniform over the launch: no barrier is skipped by part of a group
    fill_chroma_tiles(src, off1, off2, pitch1, layout, W / 2, H / 2, tu, tv);
    barrier(CLK_LOCAL_MEM_FENCE);
    if (inside) {
        for (int rr = 0; rr < 2; ++rr) {
            const int Y = 2 * y + rr;
            for (int k = 0; k < 4; ++k) {
                for (int side = 0; side < 2; ++side) {
                    const int X = 8 * x + 2 * k + side;
                    const float yy = (float)src[Y * pitch0 + X];
                    const float u = (float)(upsampled(tu, k, side, rr) - 128);
                    const float v = (float)(upsampled(tv, k, side, rr) - 128);
                    const uchar r = to_byte(yy + 1.3984375f * v);
                    const uchar g = to_byte((yy - 0.7109375f * v) - 0.34375f * u);
                    const uchar b = to_byte(yy + 1.7734375f * u);
                    put_pixel(dst, doff1, doff2, dpitch0, rotate, wq, hq, X, Y,
                              (2 * ly + rr) * BLOCK_COLS + 8 * lx + 2 * k + side, sr, sg, sb, r, g, b);
                }
            }
        }
    }
    if (!turn) return;
    barrier(CLK_LOCAL_MEM_FENCE);
    put_turned_block(dst, doff1, doff2, dpitch0, rotate == 3 ? dpitch1 : dpitch0, rotate, wq, hq, wb, hb, 2, sr, sg,
                     sb);
}

#define COLOUR_420_KERNEL(name, layout)                                                                             \
    __kernel void name(__global const uchar* Src0, int nSrcOffset1, int nSrcOffset2, int SrcPitch0, int SrcPitch1, \
                       __global uchar* Dst0, int nDstOffset1, int nDstOffset2, int DstPitch0, int DstPitch1,       \
                       int2 SizeData, int RotateFlag) {                                                           \
        __local uchar SDataU[TILE_ROWS * TILE_COLS], SDataV[TILE_ROWS * TILE_COLS];                                \
        __local uchar SRData[BLOCK_ROWS * BLOCK_COLS], SGData[BLOCK_ROWS * BLOCK_COLS],                            \
            SBData[BLOCK_ROWS * BLOCK_COLS];                                                                       \
        subkernel1(Src0, nSrcOffset1, nSrcOffset2, SrcPitch0, SrcPitch1, Dst0, nDstOffset1, nDstOffset2,           \
                   DstPitch0, DstPitch1, SizeData, RotateFlag, layout, SDataU, SDataV, SRData, SGData, SBData);    \
    }

COLOUR_420_KERNEL(Kernel_2, 0)
COLOUR_420_KERNEL(Kernel_3, 1)
COLOUR_420_KERNEL(Kernel_4, 2)

// Kept for the program's grouping; no method creates it.
__kernel void Kernel_5(__global uchar* Dst0) {}
