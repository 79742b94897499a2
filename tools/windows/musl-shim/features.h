/* musl's maths code includes its own <features.h> for the `hidden` marker,
   which the build defines away: these objects are linked into one program each. */
