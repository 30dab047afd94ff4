// The header of the image being opened or saved, as whole blocks of cards.
#pragma once

#include <cstdint>

#include "fits/card.h"

struct HeaderStore {
  char* cards;            // whole blocks of cards, blanks where nothing was put; null when released
  int64_t capacityBytes;  // bytes held at `cards`
  int32_t cardCount;      // cards put in by putStoredCard since the read began
  int32_t headerBlocks;   // blocks of header the store stands for
};

extern HeaderStore gStore;

// The main edition's identification card, a quoted FITS string.
extern const char* const kIdentCard;  // 80 characters and a zero

// One block of blanks. False when there is no memory.
bool createStore();
// A buffer of `newBytes` whose first `keepBytes` (at most both sizes) come
// from the old one, the rest blanks. False when there is no memory.
bool resizeStore(int64_t keepBytes, int64_t newBytes);
void releaseStore();
// Cards the store holds for its header blocks (never beyond its capacity).
int64_t storedCards();
char* storedCard(int64_t index);

// Adds a card at cardCount, growing the store a block at a time; false when
// there is no memory for it.
bool putStoredCard(const char* card);
