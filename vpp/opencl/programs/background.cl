// Background extraction: keying (Kernel_1b by thresholds, kernel_1m by the
// fitted length table) into an alpha map and 16 x 16 block flags, and
// compositing (kernel_1s, kernel_1r with key-colour spill removal) of the
// camera picture over a replacement background into an I420 picture.
//
// Work item (x, y) handles pixels (2x, 2y), (2x+1, 2y), (2x, 2y+1) and
// (2x+1, 2y+1); an 8 x 8 work group handles one 16 x 16 block. The alpha map
// has 4 rows above and 16 columns left of the picture: pixel (X, Y) is at
// (Y + 4) * pitch + 16 + X.

// The keying parameters (48 bytes): fields 0..8 read, 9..11 spare.
typedef struct {
    float p[11];
    int n;
} KeyingParams;

typedef struct {
    int w[7];
} ExtraInfo;

__constant float4 OpData0 = (float4)(77.0f, 150.0f, 29.0f, 1.0f);
__constant float4 OpData1 = (float4)(-43.0f, -85.0f, 128.0f, 1.0f);
__constant float4 OpData2 = (float4)(128.0f, -107.0f, -21.0f, 1.0f);

inline int lo16(int w) { return (int)(short)(w & 0xffff); }
inline int hi16(int w) { return w >> 16; }
inline int clamp255(int v) { return clamp(v, 0, 255); }

// The four pixels of the work item, read from a planar RGB picture; reads
// are kept inside the picture when its size is known.
inline void read_quad(__global const uchar* base, int goff, int boff, int pitch, int2 size, int x, int y, float4* r,
                      float4* g, float4* b) {
    float rv[4], gv[4], bv[4];
    for (int i = 0; i < 4; ++i) {
        int X = 2 * x + (i & 1), Y = 2 * y + (i >> 1);
        if (size.x > 0) X = min(X, size.x - 1);
        if (size.y > 0) Y = min(Y, size.y - 1);
        const int at = Y * pitch + X;
        rv[i] = (float)base[at];
        gv[i] = (float)base[goff + at];
        bv[i] = (float)base[boff + at];
    }
    *r = (float4)(rv[0], rv[1], rv[2], rv[3]);
    *g = (float4)(gv[0], gv[1], gv[2], gv[3]);
    *b = (float4)(bv[0], bv[1], bv[2], bv[3]);
}

inline void write_alpha_and_flag(__global uchar* alpha_map, int pitch_a, __global uchar* flags, int4 alpha,
                                 __local int* counts) {
    const int x = get_global_id(0), y = get_global_id(1);
    const int lx = get_local_id(0), ly = get_local_id(1);
    __global uchar* row0 = alpha_map + (2 * y + 4) * pitch_a + 16 + 2 * x;
    __global uchar* row1 = row0 + pitch_a;
    row0[0] = (uchar)alpha.s0;
    row0[1] = (uchar)alpha.s1;
    row1[0] = (uchar)alpha.s2;
    row1[1] = (uchar)alpha.s3;
    const int index = 8 * ly + lx;
    counts[index] = (alpha.s0 < 16) + (alpha.s1 < 16) + (alpha.s2 < 16) + (alpha.s3 < 16);
    barrier(CLK_LOCAL_MEM_FENCE);
    if (index < 32) counts[index] += counts[index + 32];
    barrier(CLK_LOCAL_MEM_FENCE);
    if (index == 0) {
        int sum = 0;
        for (int i = 0; i < 32; ++i) sum += counts[i];
        flags[get_group_id(1) * get_num_groups(0) + get_group_id(0)] = sum > 192 ? 1 : 0;
    }
}

inline int threshold_alpha(float r, float g, float b, KeyingParams ps) {
    const float p0 = ps.p[0], p1 = ps.p[1], p2 = ps.p[2], p3 = ps.p[3], p4 = ps.p[4], p5 = ps.p[5];
    const int L = convert_int_rtz(r + g + b + 2.0f) >> 2;
    const int dR = convert_int_rtz(2.0f * r - g - b + 2.0f) >> 2;
    const int dG = convert_int_rtz(2.0f * g - r - b + 2.0f) >> 2;
    const int dB = convert_int_rtz(2.0f * b - r - g + 2.0f) >> 2;
    const float c = round(native_sqrt((float)min(dR * dR + dG * dG + dB * dB, 65535)));
    const float Lf = (float)L;
    if (Lf < p4 || Lf > p5 || c > p3) return 255;
    if (c <= p2 || (p0 <= Lf && Lf <= p1)) return 0;
    const float k = clamp(p3 - p2, 0.0f, 255.0f);
    const float d = Lf >= p0 ? k * (p5 - p1) : k * (p0 - p4);
    // A divisor the parameters leave at zero: opaque.
    if (d == 0.0f) return 255;
    const float ramp = Lf >= p0 ? (Lf - p1) : (p0 - Lf);
    return clamp(convert_int_rtz(255.0f * (c - p2) * ramp / d), 0, 255);
}

__kernel void Kernel_1b(__global const uchar* pSrcR, int nGOffset, int nBOffset, int iStrideS, __global uchar* pDstY,
                        int nUOffset, int nVOffset, int iStrideY, int iStrideUV, __global const uchar* pBgdR,
                        int iGOffset, int iBOffset, int iStrideB, int2 PicSize, KeyingParams ParamSet,
                        __global uchar* pAlphaStride, int iStrideA, __global uchar* pIsBgdBlk) {
    __local int BgPixNum[64];
    const int x = get_global_id(0), y = get_global_id(1);
    float4 r, g, b;
    read_quad(pSrcR, nGOffset, nBOffset, iStrideS, PicSize, x, y, &r, &g, &b);
    r -= ParamSet.p[6];
    g -= ParamSet.p[7];
    b -= ParamSet.p[8];
    const int4 alpha = (int4)(threshold_alpha(r.s0, g.s0, b.s0, ParamSet), threshold_alpha(r.s1, g.s1, b.s1, ParamSet),
                              threshold_alpha(r.s2, g.s2, b.s2, ParamSet), threshold_alpha(r.s3, g.s3, b.s3, ParamSet));
    write_alpha_and_flag(pAlphaStride, iStrideA, pIsBgdBlk, alpha, BgPixNum);
}

// Hue index, grey angle and length of a colour difference.
inline void BGSubKernel(float dr, float dg, float db, int* HA, int* GA, int* Len) {
    const float mn = fmin(dr, fmin(dg, db)), mx = fmax(dr, fmax(dg, db));
    int lead = 0;
    float lv = dr;
    if (dr < dg) { lead = 1; lv = dg; }
    if (lv < db) { lead = 2; lv = db; }
    int h;
    if (lv == mn) {
        h = 60;
    } else {
        const float q = native_divide(60.0f, mx - mn);
        float hf;
        if (lead == 0) hf = (dg - db) * q + 60.5f;
        else if (lead == 1) hf = (db - dr) * q + 180.5f;
        else hf = (dr - dg) * q + 300.5f;
        h = convert_int_rtz(hf);
    }
    const float len = native_sqrt(dr * dr + dg * dg + db * db);
    const int n = convert_int_rtz(len + 0.5f);
    const float s = dr + dg + db;
    const float u = native_divide(fabs(s), len == 0.0f ? 1.0f : 1.7320508f * len);
    // Relaxed arithmetic may carry u past 1: keep the root and the table index defined.
    const float xx = clamp(1.0f - u, 0.0f, 1.0f);
    const float f = 0.909f * (native_sqrt(xx) - xx * xx) + xx * xx;
    const int a0 = convert_int_rtz(90.0f * f + 0.5f);
    int a = signbit(s) ? 180 - a0 : a0;
    *HA = clamp(h, 0, 360);
    *GA = clamp(a, 0, 180);
    *Len = n;
}

inline int table_alpha(float dr, float dg, float db, __global const uint* table) {
    int curHue, curGreyAngle, curLength;
    BGSubKernel(dr, dg, db, &curHue, &curGreyAngle, &curLength);
    const uint e = table[min(curHue, 360) * 181 + curGreyAngle];
    const int lo = (int)(e & 0xffffu);
    const int hi = ((int)e) >> 16;
    if (curLength <= lo) return 0;
    if (curLength < hi)
        return clamp(convert_int_rtz(native_divide((float)(curLength - lo) * 255.0f, (float)(hi - lo)) + 0.5f), 0,
                     255);
    return 255;
}

__kernel void kernel_1m(__global const uchar* pSrcR, int nGOffset, int nBOffset, int iStrideS, __global uchar* pDstY,
                        int nUOffset, int nVOffset, int iStrideY, int iStrideUV, __global const uchar* pBgdR,
                        int iGOffset, int iBOffset, int iStrideB, int2 PicSize, KeyingParams ParamSet,
                        __global uchar* pAlphaStride, int iStrideA, __global uchar* pIsBgdBlk,
                        __global const uint* pFittedFgBgLen) {
    __local int BgPixNum[64];
    const int x = get_global_id(0), y = get_global_id(1);
    float4 r, g, b;
    read_quad(pSrcR, nGOffset, nBOffset, iStrideS, PicSize, x, y, &r, &g, &b);
    r -= ParamSet.p[6];
    g -= ParamSet.p[7];
    b -= ParamSet.p[8];
    const int4 alpha =
        (int4)(table_alpha(r.s0, g.s0, b.s0, pFittedFgBgLen), table_alpha(r.s1, g.s1, b.s1, pFittedFgBgLen),
               table_alpha(r.s2, g.s2, b.s2, pFittedFgBgLen), table_alpha(r.s3, g.s3, b.s3, pFittedFgBgLen));
    write_alpha_and_flag(pAlphaStride, iStrideA, pIsBgdBlk, alpha, BgPixNum);
}

// Copies the block's alpha with a 4-pixel border into the tile.
inline void load_alpha_tile(__global const uchar* alpha_map, int pitch_a, __local uchar* tile) {
    const int lx = get_local_id(0), ly = get_local_id(1);
    const int gx = get_group_id(0), gy = get_group_id(1);
    for (int j = ly; j < 24; j += 8) {
        __global const uchar* src = alpha_map + (16 * gy + j) * pitch_a + 16 * gx + 12;
        for (int i = 3 * lx; i < 3 * lx + 3; ++i) tile[j * 24 + i] = src[i];
    }
    barrier(CLK_LOCAL_MEM_FENCE);
}

inline int smoothed_alpha(__local const uchar* tile, int tx, int ty) {
    const int w[5] = {1, 2, 2, 2, 1};
    int s = 0;
    for (int j = 0; j < 5; ++j)
        for (int i = 0; i < 5; ++i) s += w[i] * w[j] * tile[(ty + j - 2) * 24 + tx + i - 2];
    return (s + 32) >> 6;
}

void RGBtoI420SubKernel(__global uchar* pDstY, int nUOffset, int nVOffset, int iStrideD, int iStrideUV, int global_y,
                        int global_x, int4 pDr, int4 pDg, int4 pDb) {
    const int4 yv = clamp((pDr * (int)OpData0.x + pDg * (int)OpData0.y + pDb * (int)OpData0.z + 128) >> 8, 0, 255);
    __global uchar* row0 = pDstY + (2 * global_y) * iStrideD + 2 * global_x;
    __global uchar* row1 = row0 + iStrideD;
    row0[0] = (uchar)yv.s0;
    row0[1] = (uchar)yv.s1;
    row1[0] = (uchar)yv.s2;
    row1[1] = (uchar)yv.s3;
    const int sr = pDr.s0 + pDr.s1 + pDr.s2 + pDr.s3;
    const int sg = pDg.s0 + pDg.s1 + pDg.s2 + pDg.s3;
    const int sb = pDb.s0 + pDb.s1 + pDb.s2 + pDb.s3;
    const int u = clamp(((sr * (int)OpData1.x + sg * (int)OpData1.y + sb * (int)OpData1.z + 512) >> 10) + 128, 0, 255);
    const int v = clamp(((sr * (int)OpData2.x + sg * (int)OpData2.y + sb * (int)OpData2.z + 512) >> 10) + 128, 0, 255);
    pDstY[nUOffset + global_y * iStrideUV + global_x] = (uchar)u;
    pDstY[nVOffset + global_y * iStrideUV + global_x] = (uchar)v;
}

// Hue (degrees, two halves added before the truncation) and squared chroma
// magnitude of a colour (kernel_1r's spill test).
inline void HueDistSubKernel(int R, int G, int B, short* curAbsHue, uint* curSqrCd) {
    const int cR = (2 * R - G - B) >> 2, cG = (2 * G - R - B) >> 2, cB = (2 * B - R - G) >> 2;
    *curSqrCd = (uint)(ushort)(cR * cR + cG * cG + cB * cB);
    const float fr = (float)R, fg = (float)G, fb = (float)B;
    const float mn = fmin(fr, fmin(fg, fb)), mx = fmax(fr, fmax(fg, fb));
    int lead = 0;
    float lv = fr;
    if (fr < fg) { lead = 1; lv = fg; }
    if (lv < fb) { lead = 2; lv = fb; }
    float hf;
    if (lv == mn) {
        hf = 60.0f;
    } else {
        const float qq = native_divide(60.0f, mx - mn);
        if (lead == 0) hf = (fg - fb) * qq + 60.5f;
        else if (lead == 1) hf = (fb - fr) * qq + 180.5f;
        else hf = (fr - fg) * qq + 300.5f;
    }
    if (hf > 359.0f) hf -= 360.0f;
    *curAbsHue = (short)convert_int_rtz(hf + 0.5f);
}

// Spill removal of one camera pixel (kernel_1r).
inline int3 remove_spill(int R, int G, int B, ExtraInfo e) {
    short hue;
    uint q;
    HueDistSubKernel(R, G, B, &hue, &q);
    const short dh = (short)(hue - (short)lo16(e.w[0]));
    const int adh = abs((int)dh);
    const int side = ((dh >= 0) != (adh <= 180)) ? 1 : 0;
    const int hd = adh <= 180 ? adh : 360 - adh;
    const int tol = side ? hi16(e.w[1]) : lo16(e.w[1]);
    if (!(hd < tol && q > (uint)e.w[6])) return (int3)(R, G, B);
    const int a0 = lo16(e.w[2]), a1 = hi16(e.w[2]), a2 = lo16(e.w[3]);
    const int sum3 = R + G + B;
    const int m = (85 * sum3 + (sum3 >> 1)) >> 8;
    const int P = side ? hi16(e.w[5]) : hi16(e.w[4]);
    const int Q = side ? lo16(e.w[5]) : lo16(e.w[4]);
    const int D = P * a0 - Q * a1;
    // A boundary parallel to the key vector leaves the colour as it is.
    if (D == 0) return (int3)(R, G, B);
    const int N = P * (R - m) - Q * (G - m);
    const int t = (short)convert_int_rtz(native_divide((float)(N * 1024 + (D >> 1)), (float)D));
    return (int3)(clamp255(R - ((t * a0) >> 10)), clamp255(G - ((t * a1) >> 10)), clamp255(B - ((t * a2) >> 10)));
}

inline void composite(__global const uchar* pSrcR, int nGOffset, int nBOffset, int iStrideS, __global uchar* pDstY,
                      int nUOffset, int nVOffset, int iStrideY, int iStrideUV, __global const uchar* pBgdR,
                      int iGOffset, int iBOffset, int iStrideB, int2 PicSize, __global const uchar* pAlphaStride,
                      int iStrideA, int spill, ExtraInfo extra, __local uchar* sAlpha) {
    load_alpha_tile(pAlphaStride, iStrideA, sAlpha);
    const int x = get_global_id(0), y = get_global_id(1);
    if (2 * x + 1 > PicSize.x || 2 * y + 1 > PicSize.y) return;
    const int lx = get_local_id(0), ly = get_local_id(1);
    int outr[4], outg[4], outb[4];
    for (int i = 0; i < 4; ++i) {
        const int X = 2 * x + (i & 1), Y = 2 * y + (i >> 1);
        const int a = smoothed_alpha(sAlpha, 2 * lx + (i & 1) + 4, 2 * ly + (i >> 1) + 4);
        const int at = Y * iStrideS + X;
        int3 s = (int3)(pSrcR[at], pSrcR[nGOffset + at], pSrcR[nBOffset + at]);
        if (spill) s = remove_spill(s.x, s.y, s.z, extra);
        const int bt = Y * iStrideB + X;
        const int3 g = (int3)(pBgdR[bt], pBgdR[iGOffset + bt], pBgdR[iBOffset + bt]);
        const int3 o = (s * a + g * (255 - a) + 128) >> 8;
        outr[i] = o.x;
        outg[i] = o.y;
        outb[i] = o.z;
    }
    RGBtoI420SubKernel(pDstY, nUOffset, nVOffset, iStrideY, iStrideUV, y, x,
                       (int4)(outr[0], outr[1], outr[2], outr[3]), (int4)(outg[0], outg[1], outg[2], outg[3]),
                       (int4)(outb[0], outb[1], outb[2], outb[3]));
}

__kernel void kernel_1s(__global const uchar* pSrcR, int nGOffset, int nBOffset, int iStrideS, __global uchar* pDstY,
                        int nUOffset, int nVOffset, int iStrideY, int iStrideUV, __global const uchar* pBgdR,
                        int iGOffset, int iBOffset, int iStrideB, int2 PicSize, KeyingParams Dummy,
                        __global const uchar* pAlphaStride, int iStrideA) {
    __local uchar sAlpha[24 * 24];
    ExtraInfo none = {{0, 0, 0, 0, 0, 0, 0}};
    composite(pSrcR, nGOffset, nBOffset, iStrideS, pDstY, nUOffset, nVOffset, iStrideY, iStrideUV, pBgdR, iGOffset,
              iBOffset, iStrideB, PicSize, pAlphaStride, iStrideA, 0, none, sAlpha);
}

__kernel void kernel_1r(__global const uchar* pSrcR, int nGOffset, int nBOffset, int iStrideS, __global uchar* pDstY,
                        int nUOffset, int nVOffset, int iStrideY, int iStrideUV, __global const uchar* pBgdR,
                        int iGOffset, int iBOffset, int iStrideB, int2 PicSize, ExtraInfo extraInfo,
                        __global const uchar* pAlphaStride, int iStrideA) {
    __local uchar sAlpha[24 * 24];
    composite(pSrcR, nGOffset, nBOffset, iStrideS, pDstY, nUOffset, nVOffset, iStrideY, iStrideUV, pBgdR, iGOffset,
              iBOffset, iStrideB, PicSize, pAlphaStride, iStrideA, 1, extraInfo, sAlpha);
}
