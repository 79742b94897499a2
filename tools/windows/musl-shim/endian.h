/* The two lines of <endian.h> musl's maths code asks of its C library:
   mingw-w64 has no such header, and Windows on x86-64 is little-endian. */
#define __LITTLE_ENDIAN 1234
#define __BIG_ENDIAN 4321
#define __BYTE_ORDER __LITTLE_ENDIAN
