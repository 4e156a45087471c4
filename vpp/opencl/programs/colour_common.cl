// Shared by the colour-conversion programs (put in front of each when they
// are embedded): the byte rounding and where a converted pixel goes.

inline uchar to_byte(float v) { return (uchar)clamp(convert_int_rtz(v + 0.5f), 0, 255); }

// Source pixel (X, Y) of a picture whose converted part is wq x hq: for the
// quarter turns into the group's local block at `at` (written out later by
// put_turned_block), else straight to its place in the output, mirrored
// for rotation 2.
inline void put_pixel(__global uchar* dst, int doff1, int doff2, int dpitch0, int rotate, int wq, int hq, int X,
                      int Y, int at, __local uchar* sr, __local uchar* sg, __local uchar* sb, uchar r, uchar g,
                      uchar b) {
    if (rotate == 1 || rotate == 3) {
        sr[at] = r;
        sg[at] = g;
        sb[at] = b;
        return;
    }
    const int col = rotate == 0 ? X : wq - 1 - X, row = rotate == 0 ? Y : hq - 1 - Y;
    dst[row * dpitch0 + col] = r;
    dst[doff1 + row * dpitch0 + col] = g;
    dst[doff2 + row * dpitch0 + col] = b;
}

// After the group's barrier, work item (lx, ly) writes the block of work
// item (8gx + ly, 8gy + 7 - lx) when it lies inside the picture (wb x hb
// blocks): its 8 tile columns become 8 consecutive output rows, each of
// `rows` adjacent pixels (the block's rows). R advances by dpitch0, G and B
// by pitch_gb; the local block is 64 bytes wide.
inline void put_turned_block(__global uchar* dst, int doff1, int doff2, int dpitch0, int pitch_gb, int rotate, int wq,
                             int hq, int wb, int hb, int rows, __local const uchar* sr, __local const uchar* sg,
                             __local const uchar* sb) {
    const int bl = get_local_id(1), bt = 7 - (int)get_local_id(0);
    const int bx = 8 * (int)get_group_id(0) + bl, by = 8 * (int)get_group_id(1) + bt;
    if (bx >= wb || by >= hb) return;
    for (int c = 0; c < 8; ++c) {
        const int X = 8 * bx + c;
        for (int rr = 0; rr < rows; ++rr) {
            const int Y = rows * by + rr;
            const int col = rotate == 1 ? hq - 1 - Y : Y, row = rotate == 1 ? X : wq - 1 - X;
            const int at = (rows * bt + rr) * 64 + 8 * bl + c;
            dst[row * dpitch0 + col] = sr[at];
            dst[doff1 + row * pitch_gb + col] = sg[at];
            dst[doff2 + row * pitch_gb + col] = sb[at];
        }
    }
}
