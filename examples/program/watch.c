/* watch, in C: joins a map (creating it if need be), sets a variable when asked, then prints each
 * change of the other participants as it arrives; with --count N it ends after N of them.
 *
 *     watch [--count N] MAP [NAME VALUE]
 */
#include <quendar/quendar.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void print(const quendar_change *c) {
  switch (c->kind) {
  case QUENDAR_NEW: printf("new %s=%s\n", c->name, c->value); break;
  case QUENDAR_SET: printf("set %s=%s (was %s)\n", c->name, c->value, c->old); break;
  case QUENDAR_REMOVED: printf("removed %s (was %s)\n", c->name, c->old); break;
  case QUENDAR_JOINED: printf("joined %u\n", (unsigned)c->handle); break;
  case QUENDAR_LEFT: printf("left %u\n", (unsigned)c->handle); break;
  }
  fflush(stdout);
}

int main(int argc, char **argv) {
  long count = -1; /* no end */
  int first = 1;
  if (argc > 2 && strcmp(argv[1], "--count") == 0) {
    count = strtol(argv[2], NULL, 10);
    first = 3;
  }
  if (argc != first + 1 && argc != first + 3) {
    fprintf(stderr, "usage: watch [--count N] MAP [NAME VALUE]\n");
    return 2;
  }
  quendar_map *map = NULL;
  if (quendar_open(argv[first], 4096, &map) != QUENDAR_OK) {
    fprintf(stderr, "watch: %s\n", quendar_error_message());
    return 1;
  }
  int status = 0;
  if (argc == first + 3 && quendar_set(map, argv[first + 1], argv[first + 2]) != QUENDAR_OK) {
    fprintf(stderr, "watch: %s\n", quendar_error_message());
    status = 1;
  }
  printf("watching %s\n", argv[first]);
  fflush(stdout);
  while (status == 0 && count != 0) {
    const quendar_change *changes = NULL;
    size_t n = 0;
    if (quendar_wait(map, -1) != QUENDAR_OK ||
        quendar_dispatch(map, &changes, &n) != QUENDAR_OK) {
      fprintf(stderr, "watch: %s\n", quendar_error_message());
      status = 1;
    }
    for (size_t i = 0; i < n && count != 0; ++i, --count)
      print(&changes[i]);
  }
  quendar_close(map);
  return status;
}
