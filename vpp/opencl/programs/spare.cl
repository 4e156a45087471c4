// The third program of the colour group: its kernels keep the grouping and
// names, and no method creates them.
__kernel void Kernel_8(__global uchar* Dst0) {}
__kernel void Kernel_9(__global uchar* Dst0) {}
__kernel void Kernel_10(__global uchar* Dst0) {}
__kernel void Kernel_11(__global uchar* Dst0) {}
