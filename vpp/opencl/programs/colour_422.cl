// Camera pictures in YUYV to planar RGB, optionally rotated. One work item
// converts the 8 pixels at columns 8x..8x+7 of row y; 8 x 8 work groups.
// Work items whose block lies outside the picture write nothing.

inline uchar to_byte(float v) { return (uchar)clamp(convert_int_rtz(v + 0.5f), 0, 255); }

void subkernel2(__global const uchar* src, int pitch0, __global uchar* dst, int doff1, int doff2, int dpitch0,
                int2 size, int rotate) {
    const int x = get_global_id(0), y = get_global_id(1);
    const int W = size.x, H = size.y;
    const int wb = W / 8;
    if (x >= wb || y >= H) return;
    const int wq = 8 * wb, hq = H;
    const int mw = W / 2;
    __global const uchar* row = src + y * pitch0;
    for (int k = 0; k < 4; ++k) {
        const int z = 4 * x + k;
        const int zl = clamp(z - 1, 0, mw - 1), zr = clamp(z + 1, 0, mw - 1);
        for (int side = 0; side < 2; ++side) {
            const int zn = side == 0 ? zl : zr;
            const int cu = (3 * row[4 * z + 1] + row[4 * zn + 1] + 2) >> 2;
            const int cv = (3 * row[4 * z + 3] + row[4 * zn + 3] + 2) >> 2;
            const float yy = (float)row[4 * z + 2 * side];
            const float u = (float)(cu - 128), v = (float)(cv - 128);
            const uchar r = to_byte(yy + 1.4f * v);
            const uchar g = to_byte((yy - 0.711f * v) - 0.343f * u);
            const uchar b = to_byte(yy + 1.765f * u);
            const int X = 8 * x + 2 * k + side, Y = y;
            int col, orow;
            if (rotate == 0) { col = X; orow = Y; }
            else if (rotate == 2) { col = wq - 1 - X; orow = hq - 1 - Y; }
            else if (rotate == 1) { col = hq - 1 - Y; orow = X; }
            else if (rotate == 3) { col = Y; orow = wq - 1 - X; }
            else return;
            dst[orow * dpitch0 + col] = r;
            dst[doff1 + orow * dpitch0 + col] = g;
            dst[doff2 + orow * dpitch0 + col] = b;
        }
    }
}

__kernel void Kernel_6(__global const uchar* Src0, int nSrcOffset1, int nSrcOffset2, int SrcPitch0, int SrcPitch1,
                       __global uchar* Dst0, int nDstOffset1, int nDstOffset2, int DstPitch0, int DstPitch1,
                       int2 SizeData, int RotateFlag) {
    subkernel2(Src0, SrcPitch0, Dst0, nDstOffset1, nDstOffset2, DstPitch0, SizeData, RotateFlag);
}

// Kept for the program's grouping; no method creates it.
__kernel void Kernel_7(__global uchar* Dst0) {}
