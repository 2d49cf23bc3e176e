/* bench/heif_decode.c: how long libheif itself takes to decode a HEIF
 * file's primary image into interleaved 8-bit RGB, as heif-convert does
 * before it writes a JPEG or PNG, with libheif's own decoders and its default
 * settings. Decodes the file the given number of times in one process and
 * prints each decode's seconds, one a line. Built by bench/stills.py:
 *   cc -O2 bench/heif_decode.c $(pkg-config --cflags --libs libheif)
 */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <libheif/heif.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

static int failed(struct heif_error error) {
  if (error.code == heif_error_Ok) return 0;
  fprintf(stderr, "heif_decode: %s\n", error.message);
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: heif_decode FILE ROUNDS\n");
    return 2;
  }
  int rounds = atoi(argv[2]);
  heif_init(NULL);
  for (int round = 0; round < rounds; ++round) {
    double start = now();
    struct heif_context* context = heif_context_alloc();
    struct heif_image_handle* handle = NULL;
    struct heif_image* image = NULL;
    if (failed(heif_context_read_from_file(context, argv[1], NULL)) ||
        failed(heif_context_get_primary_image_handle(context, &handle)) ||
        failed(heif_decode_image(handle, &image, heif_colorspace_RGB,
                                 heif_image_handle_has_alpha_channel(handle) ? heif_chroma_interleaved_RGBA
                                                                             : heif_chroma_interleaved_RGB,
                                 NULL)))
      return 1;
    heif_image_release(image);
    heif_image_handle_release(handle);
    heif_context_free(context);
    printf("%.6f\n", now() - start);
  }
  heif_deinit();
  return 0;
}
