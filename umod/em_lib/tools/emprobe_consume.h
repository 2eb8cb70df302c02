/*
 * emprobe's consume command (emprobe_consume.cpp).
 */
#ifndef EMPROBE_CONSUME_H
#define EMPROBE_CONSUME_H

int emprobe_consume(int argc, char **argv);

#endif /* EMPROBE_CONSUME_H */
