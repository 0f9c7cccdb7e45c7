// Qt's own translations, so that the standard buttons of the boxes speak the language of the
// texts next to them.
#pragma once

// Loads Qt's translations for the user's locale (Debian: qt6-translations-l10n). Call once,
// after the application object exists; without a translation for the locale nothing changes.
void installQtTranslations();
