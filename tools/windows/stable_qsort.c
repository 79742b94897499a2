/*
 * qsort as a stable merge sort, linked into the Windows builds of the image
 * programs in place of msvcrt's.
 *
 * glibc's qsort is a merge sort, so elements that compare equal keep their
 * order; msvcrt's is not stable. The programs sort colours and histogram
 * entries whose comparisons tie, and the order they come out in reaches the
 * files they write (a GIF's colour table, for one), so the Linux and Windows
 * builds wrote different bytes for the same image. Any stable sort puts ties
 * in the one order glibc's does.
 */
#include <stdlib.h>
#include <string.h>

typedef int (*compare_fn)(const void *, const void *);

/* Sorts base[0..n) using tmp (room for n elements) as scratch. */
static void merge_sort(char *base, char *tmp, size_t n, size_t size, compare_fn cmp)
{
	if (n < 2)
		return;
	size_t left = n / 2;
	merge_sort(base, tmp, left, size, cmp);
	merge_sort(base + left * size, tmp, n - left, size, cmp);
	/* Already in order: the common case of nearly sorted input costs one compare. */
	if (cmp(base + (left - 1) * size, base + left * size) <= 0)
		return;
	char *a = base, *a_end = base + left * size;
	char *b = a_end, *b_end = base + n * size;
	char *out = tmp;
	while (a < a_end && b < b_end) {
		/* Ties take the left element first: that is what keeps the sort stable. */
		if (cmp(b, a) < 0) {
			memcpy(out, b, size);
			b += size;
		} else {
			memcpy(out, a, size);
			a += size;
		}
		out += size;
	}
	memcpy(out, a, (size_t)(a_end - a));
	out += a_end - a;
	/* What is left of the right half is already in place. */
	memcpy(base, tmp, (size_t)(out - tmp));
}

void qsort(void *base, size_t n, size_t size, compare_fn cmp)
{
	if (n < 2 || size == 0)
		return;
	char *tmp = n <= SIZE_MAX / size ? malloc(n * size) : NULL;
	if (tmp != NULL) {
		merge_sort(base, tmp, n, size, cmp);
		free(tmp);
		return;
	}
	/* No memory for the scratch copy: an insertion sort, slow but as stable,
	   one element's worth of scratch on the stack at a time. */
	char *p = base;
	char one[256];
	for (size_t i = 1; i < n; i++) {
		size_t j = i;
		while (j > 0 && cmp(p + (j - 1) * size, p + i * size) > 0)
			j--;
		if (j == i)
			continue;
		/* Rotate element i down to j, in chunks that fit the buffer. */
		for (size_t off = 0; off < size; off += sizeof one) {
			size_t len = size - off < sizeof one ? size - off : sizeof one;
			memcpy(one, p + i * size + off, len);
			for (size_t k = i; k > j; k--)
				memcpy(p + k * size + off, p + (k - 1) * size + off, len);
			memcpy(p + j * size + off, one, len);
		}
	}
}
