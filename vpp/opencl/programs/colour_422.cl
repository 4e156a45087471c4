// Camera pictures in YUYV to planar RGB, optionally rotated. One work item
// converts the 8 pixels at columns 8x..8x+7 of row y; a work group of
// exactly 8 x 8 covers 64 x 8 pixels. The group first copies its rows (and
// two more above and below, clamped to the picture) of macro-pixels
// 32gx - 2 to 32gx + 36 (clamped to the row) into local luma and chroma
// tiles; for the quarter turns it transposes its converted block through
// local memory so that the global writes go along output rows. Work items
// whose block lies outside the picture write nothing but take part in every
// barrier.

#define TILE_ROWS 12
#define TILE_MACRO 39
#define BLOCK_ROWS 8
#define BLOCK_COLS 64

void subkernel2(__global const uchar* src, int pitch0, __global uchar* dst, int doff1, int doff2, int dpitch0,
                int2 size, int rotate, __local uchar* ty, __local uchar* tu, __local uchar* tv, __local uchar* sr,
                __local uchar* sg, __local uchar* sb) {
    const int x = get_global_id(0), y = get_global_id(1);
    const int lx = get_local_id(0), ly = get_local_id(1);
    const int W = size.x, H = size.y;
    const int wb = W / 8;
    const int wq = 8 * wb, hq = H;
    const int mw = W / 2;
    const bool inside = x < wb && y < H;
    const bool turn = rotate == 1 || rotate == 3;
    if (rotate < 0 || rotate > 3) return;  // uniform over the launch: no barrier is skipped by part of a group
    // Tile row j is picture row 8gy - 2 + j, tile macro-pixel i is macro-pixel 32gx - 2 + i.
    const int row0 = 8 * (int)get_group_id(1) - 2, m0 = 32 * (int)get_group_id(0) - 2;
    for (int j = ly; j < TILE_ROWS; j += 8) {
        __global const uchar* line = src + clamp(row0 + j, 0, H - 1) * pitch0;
        for (int i = lx; i < TILE_MACRO; i += 8) {
            __global const uchar* m = line + 4 * clamp(m0 + i, 0, mw - 1);
            ty[j * 2 * TILE_MACRO + 2 * i] = m[0];
            ty[j * 2 * TILE_MACRO + 2 * i + 1] = m[2];
            tu[j * TILE_MACRO + i] = m[1];
            tv[j * TILE_MACRO + i] = m[3];
        }
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    if (inside) {
        const int j = ly + 2;
        for (int k = 0; k < 4; ++k) {
            const int i = 4 * lx + k + 2;  // macro-pixel z = 4x + k in the tile
            for (int side = 0; side < 2; ++side) {
                const int n = side == 0 ? i - 1 : i + 1;
                const int cu = (3 * tu[j * TILE_MACRO + i] + tu[j * TILE_MACRO + n] + 2) >> 2;
                const int cv = (3 * tv[j * TILE_MACRO + i] + tv[j * TILE_MACRO + n] + 2) >> 2;
                const float yy = (float)ty[j * 2 * TILE_MACRO + 2 * i + side];
                const float u = (float)(cu - 128), v = (float)(cv - 128);
                const uchar r = to_byte(yy + 1.4f * v);
                const uchar g = to_byte((yy - 0.711f * v) - 0.343f * u);
                const uchar b = to_byte(yy + 1.765f * u);
                put_pixel(dst, doff1, doff2, dpitch0, rotate, wq, hq, 8 * x + 2 * k + side, y,
                          ly * BLOCK_COLS + 8 * lx + 2 * k + side, sr, sg, sb, r, g, b);
            }
        }
    }
    if (!turn) return;
    barrier(CLK_LOCAL_MEM_FENCE);
    put_turned_block(dst, doff1, doff2, dpitch0, dpitch0, rotate, wq, hq, wb, H, 1, sr, sg, sb);
}

__kernel void Kernel_6(__global const uchar* Src0, int nSrcOffset1, int nSrcOffset2, int SrcPitch0, int SrcPitch1,
                       __global uchar* Dst0, int nDstOffset1, int nDstOffset2, int DstPitch0, int DstPitch1,
                       int2 SizeData, int RotateFlag) {
    __local uchar SDataY[TILE_ROWS * 2 * TILE_MACRO];
    __local uchar SDataU[TILE_ROWS * TILE_MACRO], SDataV[TILE_ROWS * TILE_MACRO];
    __local uchar SRData[BLOCK_ROWS * BLOCK_COLS], SGData[BLOCK_ROWS * BLOCK_COLS], SBData[BLOCK_ROWS * BLOCK_COLS];
    subkernel2(Src0, SrcPitch0, Dst0, nDstOffset1, nDstOffset2, DstPitch0, SizeData, RotateFlag, SDataY, SDataU,
               SDataV, SRData, SGData, SBData);
}

// Kept for the program's grouping; no method creates it.
__kernel void Kernel_7(__global uchar* Dst0) {}
