// Camera pictures in 4:2:0 (I420, NV12, NV21) to planar RGB, optionally
// rotated. One work item converts 8 x 2 pixels: columns 8x..8x+7, rows 2y and
// 2y+1. Launched with 8 x 8 work groups; the global size may exceed the
// picture, and work items whose block lies outside it write nothing.
//
// All constants are multiples of 1/128 and every division is by 16, so the
// results are exact on every device.

// Chroma sample (column i, row j) of plane `which` (0 U, 1 V), clamped to the plane.
inline int chroma_at(__global const uchar* src, int off1, int off2, int pitch1, int layout, int which, int i, int j,
                     int cw, int ch) {
    i = clamp(i, 0, cw - 1);
    j = clamp(j, 0, ch - 1);
    if (layout == 0) return src[(which == 0 ? off1 : off2) + j * pitch1 + i];
    // Interleaved pairs: NV12 has U first, NV21 V first.
    const int first = (layout == 1) ? which : 1 - which;
    return src[off1 + j * pitch1 + 2 * i + first];
}

inline uchar to_byte(float v) { return (uchar)clamp(convert_int_rtz(v + 0.5f), 0, 255); }

// Writes one converted pixel of source position (X, Y) to its rotated place.
inline void put_pixel(__global uchar* dst, int off1, int off2, int pitch0, int pitch_gb, int rotate, int wq, int hq,
                      int X, int Y, uchar r, uchar g, uchar b) {
    int col, row;
    if (rotate == 0) { col = X; row = Y; }
    else if (rotate == 2) { col = wq - 1 - X; row = hq - 1 - Y; }
    else if (rotate == 1) { col = hq - 1 - Y; row = X; }
    else if (rotate == 3) { col = Y; row = wq - 1 - X; }
    else return;
    dst[row * pitch0 + col] = r;
    dst[off1 + row * pitch_gb + col] = g;
    dst[off2 + row * pitch_gb + col] = b;
}

void subkernel1(__global const uchar* src, int off1, int off2, int pitch0, int pitch1, __global uchar* dst,
                int doff1, int doff2, int dpitch0, int dpitch1, int2 size, int rotate, int layout) {
    const int x = get_global_id(0), y = get_global_id(1);
    const int W = size.x, H = size.y;
    const int wb = W / 8, hb = H / 2;
    if (x >= wb || y >= hb) return;
    const int wq = 8 * wb, hq = 2 * hb;
    const int cw = W / 2, ch = H / 2;
    const int pitch_gb = rotate == 3 ? dpitch1 : dpitch0;
    for (int k = 0; k < 4; ++k) {
        const int z = 4 * x + k;
        int up[2][3], down[2][3];  // [U/V][z-1, z, z+1]
        for (int c = 0; c < 2; ++c) {
            for (int d = -1; d <= 1; ++d) {
                const int centre = chroma_at(src, off1, off2, pitch1, layout, c, z + d, y, cw, ch);
                up[c][d + 1] = 3 * centre + chroma_at(src, off1, off2, pitch1, layout, c, z + d, y - 1, cw, ch);
                down[c][d + 1] = 3 * centre + chroma_at(src, off1, off2, pitch1, layout, c, z + d, y + 1, cw, ch);
            }
        }
        for (int rr = 0; rr < 2; ++rr) {
            const int Y = 2 * y + rr;
            for (int side = 0; side < 2; ++side) {
                const int X = 8 * x + 2 * k + side;
                int cu, cv;
                if (rr == 0) {
                    cu = (3 * up[0][1] + up[0][side == 0 ? 0 : 2] + 8) >> 4;
                    cv = (3 * up[1][1] + up[1][side == 0 ? 0 : 2] + 8) >> 4;
                } else {
                    cu = (3 * down[0][1] + down[0][side == 0 ? 0 : 2] + 8) >> 4;
                    cv = (3 * down[1][1] + down[1][side == 0 ? 0 : 2] + 8) >> 4;
                }
                const float yy = (float)src[Y * pitch0 + X];
                const float u = (float)(cu - 128), v = (float)(cv - 128);
                const uchar r = to_byte(yy + 1.3984375f * v);
                const uchar g = to_byte((yy - 0.7109375f * v) - 0.34375f * u);
                const uchar b = to_byte(yy + 1.7734375f * u);
                put_pixel(dst, doff1, doff2, dpitch0, pitch_gb, rotate, wq, hq, X, Y, r, g, b);
            }
        }
    }
}

__kernel void Kernel_2(__global const uchar* Src0, int nSrcOffset1, int nSrcOffset2, int SrcPitch0, int SrcPitch1,
                       __global uchar* Dst0, int nDstOffset1, int nDstOffset2, int DstPitch0, int DstPitch1,
                       int2 SizeData, int RotateFlag) {
    subkernel1(Src0, nSrcOffset1, nSrcOffset2, SrcPitch0, SrcPitch1, Dst0, nDstOffset1, nDstOffset2, DstPitch0,
               DstPitch1, SizeData, RotateFlag, 0);
}

__kernel void Kernel_3(__global const uchar* Src0, int nSrcOffset1, int nSrcOffset2, int SrcPitch0, int SrcPitch1,
                       __global uchar* Dst0, int nDstOffset1, int nDstOffset2, int DstPitch0, int DstPitch1,
                       int2 SizeData, int RotateFlag) {
    subkernel1(Src0, nSrcOffset1, nSrcOffset2, SrcPitch0, SrcPitch1, Dst0, nDstOffset1, nDstOffset2, DstPitch0,
               DstPitch1, SizeData, RotateFlag, 1);
}

__kernel void Kernel_4(__global const uchar* Src0, int nSrcOffset1, int nSrcOffset2, int SrcPitch0, int SrcPitch1,
                       __global uchar* Dst0, int nDstOffset1, int nDstOffset2, int DstPitch0, int DstPitch1,
                       int2 SizeData, int RotateFlag) {
    subkernel1(Src0, nSrcOffset1, nSrcOffset2, SrcPitch0, SrcPitch1, Dst0, nDstOffset1, nDstOffset2, DstPitch0,
               DstPitch1, SizeData, RotateFlag, 2);
}

// Kept for the program's grouping; no method creates it.
__kernel void Kernel_5(__global uchar* Dst0) {}
