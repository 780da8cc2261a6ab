/*
 * Picks the tray menu's texts for a language tag. The tag is brought to one spelling and then
 * matched in steps that grow less exact: the full tag, the Chinese script, the primary language
 * and at last English. The texts sit in one constant table that is built on first use and shared
 * by later calls, while each caller receives its own copy of an entry. An entry is handed over
 * whole; no field is filled in from another language.
 */
#include "tray_i18n/tray_strings.h"

#include <map>
#include <stdexcept>

#include "settings/defaults.h"

namespace velto::tray_i18n {
namespace {

// Fields in the order of TrayStrings: cancel, check for updates, copy last transcript, model,
// open app, past notes, paste last transcript, quit, keyboard-grab warning (Secure Input's
// stand-in), settings, start
// notetaker, stop notetaker, unload model.
const std::map<std::string, TrayStrings>& table() {
  // The values are positional and all of them strings, so the compiler does not notice two that
  // are swapped. A new field in TrayStrings needs a value at the same position in every row, or
  // the texts after it move into the wrong fields. The static is initialised once even when
  // several threads arrive together, and it is not changed afterwards, so reading it needs no
  // lock.
  static const std::map<std::string, TrayStrings> strings = {
      {"ar", {"إلغاء", "التحقق من وجود تحديثات...", "نسخ آخر نص تم تفريغه", "النموذج", "", "", "", "إنهاء", "⚠ الاختصارات محجوبة: برنامج آخر يستحوذ على لوحة المفاتيح", "الإعدادات...", "", "", "تفريغ النموذج"}},
      {"bg", {"Отказ", "Проверка за актуализации...", "Копиране на последния транскрипт", "Модел", "", "", "", "Изход", "⚠ Бързите клавиши са блокирани: друга програма държи клавиатурата", "Настройки...", "", "", "Разтоварване на модела"}},
      {"ca", {"Cancel·la", "Comprova si hi ha actualitzacions...", "Copia l'última transcripció", "Model", "", "", "", "Surt", "⚠ Dreceres blocades: un altre programa té el teclat", "Configuració...", "", "", "Allibera el model de la memòria"}},
      {"cs", {"Zrušit", "Zkontrolovat aktualizace...", "Zkopírovat poslední přepis", "Model", "", "", "", "Ukončit", "⚠ Zkratky jsou blokované: klávesnici drží jiný program", "Nastavení...", "", "", "Uvolnit model"}},
      {"da", {"Annuller", "Tjek for opdateringer...", "Kopiér seneste transskription", "Model", "", "", "", "Afslut", "⚠ Genveje blokeret: et andet program har tastaturet", "Indstillinger...", "", "", "Frigør model"}},
      {"de", {"Abbrechen", "Nach Updates suchen...", "Letzte Transkription kopieren", "Modell", "", "", "", "Beenden", "⚠ Tastenkürzel blockiert: ein anderes Programm hält die Tastatur", "Einstellungen...", "", "", "Modell entladen"}},
      {"en", {"Cancel", "Check for Updates...", "Copy Last Transcript", "Model", "Open Velto", "Past Notes", "Paste Last Transcript", "Quit", "⚠ Shortcuts blocked: another program has the keyboard", "Settings...", "Start Notetaker", "Stop Notetaker", "Unload Model"}},
      {"es", {"Cancelar", "Buscar actualizaciones...", "Copiar la última transcripción", "Modelo", "", "", "", "Salir", "⚠ Atajos bloqueados: otro programa tiene el teclado", "Configuración...", "", "", "Descargar modelo"}},
      {"fr", {"Annuler", "Rechercher des mises à jour...", "Copier la dernière transcription", "Modèle", "Ouvrir Velto", "Notes passées", "Coller la dernière transcription", "Quitter", "⚠ Raccourcis bloqués : un autre programme tient le clavier", "Paramètres...", "Démarrer Notetaker", "Arrêter Notetaker", "Décharger le modèle"}},
      {"he", {"ביטול", "בדוק עדכונים...", "העתק את התמלול האחרון", "מודל", "", "", "", "יציאה", "⚠ קיצורי המקשים חסומים: תוכנה אחרת תופסת את המקלדת", "הגדרות...", "", "", "פרוק מודל"}},
      {"hi", {"रद्द करें", "अपडेट जांचें...", "पिछला ट्रांसक्रिप्ट कॉपी करें", "मॉडल", "", "", "", "बाहर निकलें", "⚠ शॉर्टकट रुके हुए हैं: कोई दूसरा प्रोग्राम कीबोर्ड थामे हुए है", "सेटिंग...", "", "", "मॉडल अनलोड करें"}},
      {"id", {"Batal", "Periksa Pembaruan...", "Salin Transkripsi Terakhir", "Model", "", "", "", "Keluar", "⚠ Pintasan diblokir: program lain memegang keyboard", "Pengaturan...", "", "", "Keluarkan Model dari Memori"}},
      {"it", {"Annulla", "Verifica aggiornamenti...", "Copia l'ultima trascrizione", "Modello", "", "", "", "Esci", "⚠ Scorciatoie bloccate: un altro programma tiene la tastiera", "Impostazioni...", "", "", "Rilascia modello"}},
      {"ja", {"キャンセル", "アップデートを確認…", "最新の文字起こしをコピー", "モデル", "", "", "", "終了", "⚠ ショートカットがブロック中：別のプログラムがキーボードを占有しています", "設定…", "", "", "モデルをアンロード"}},
      {"ko", {"취소", "업데이트 확인...", "마지막 녹음 내용 복사", "모델", "", "", "", "종료", "⚠ 단축키 차단됨: 다른 프로그램이 키보드를 잡고 있습니다", "설정...", "", "", "모델 언로드"}},
      {"ne", {"रद्द गर्नुहोस्", "अपडेटहरू जाँच गर्नुहोस्...", "पछिल्लो ट्रान्सक्रिप्ट कपी गर्नुहोस्", "मोडेल", "", "", "", "बाहिर निस्कनुहोस्", "⚠ सर्टकटहरू रोकिएका छन्: अर्को प्रोग्रामले किबोर्ड समातेको छ", "सेटिङहरू...", "", "", "मोडेल अनलोड गर्नुहोस्"}},
      {"nl", {"Annuleren", "Controleren op updates...", "Laatste transcriptie kopiëren", "Model", "", "", "", "Afsluiten", "⚠ Sneltoetsen geblokkeerd: een ander programma houdt het toetsenbord vast", "Instellingen...", "", "", "Model ontladen"}},
      {"pl", {"Anuluj", "Sprawdź aktualizacje...", "Kopiuj ostatnią transkrypcję", "Model", "", "", "", "Zamknij", "⚠ Skróty zablokowane: inny program trzyma klawiaturę", "Ustawienia...", "", "", "Zwolnij model"}},
      {"pt", {"Cancelar", "Verificar Atualizações...", "Copiar última transcrição", "Modelo", "", "", "", "Sair", "⚠ Atalhos bloqueados: outro programa está com o teclado", "Configurações...", "", "", "Descarregar modelo"}},
      {"ru", {"Отмена", "Проверить обновления...", "Скопировать последнюю транскрипцию", "Модель", "", "", "", "Выход", "⚠ Сочетания клавиш заблокированы: клавиатуру удерживает другая программа", "Настройки...", "", "", "Выгрузить модель"}},
      {"sv", {"Avbryt", "Sök efter uppdateringar...", "Kopiera senaste transkriptionen", "Modell", "", "", "", "Avsluta", "⚠ Kortkommandon blockerade: ett annat program håller tangentbordet", "Inställningar...", "", "", "Avlasta modell"}},
      {"tr", {"İptal", "Güncellemeleri Kontrol Et...", "Son Transkripti Kopyala", "Model", "", "", "", "Çıkış", "⚠ Kısayollar engellendi: klavyeyi başka bir program tutuyor", "Ayarlar...", "", "", "Modeli Boşalt"}},
      {"uk", {"Скасувати", "Перевірити оновлення...", "Скопіювати останню транскрипцію", "Модель", "", "", "", "Вийти", "⚠ Комбінації клавіш заблоковано: клавіатуру утримує інша програма", "Налаштування...", "", "", "Вивантажити модель"}},
      {"vi", {"Hủy", "Kiểm tra cập nhật...", "Sao chép bản chép lời mới nhất", "Mô hình", "", "", "", "Thoát", "⚠ Phím tắt bị chặn: một chương trình khác đang giữ bàn phím", "Cài đặt...", "", "", "Dỡ mô hình"}},
      {"zh", {"取消", "检查更新...", "复制最新转录", "模型", "", "", "", "退出", "⚠ 快捷键被阻止：另一个程序占用了键盘", "设置...", "", "", "卸载模型"}},
      {"zh-TW", {"取消", "檢查更新...", "複製最新轉錄", "模型", "", "", "", "結束", "⚠ 快捷鍵被阻擋：另一個程式佔用了鍵盤", "設定...", "", "", "卸載模型"}},
  };
  return strings;
}

// Changes only the letters A to Z and leaves all other bytes alone, so the result does not depend
// on the process locale, as it could with std::tolower. That is enough for language tags and table
// keys, which are plain ASCII.
std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

}  // namespace

// Accepts tags in either common spelling and any case, such as "pt-BR" or "pt_br". An unknown
// language gives English rather than an error. For example, "fr_CA" becomes "fr-ca", matches no
// key in full, is shortened to "fr" and returns the French entry.
TrayStrings tray_strings_for_language(const std::optional<std::string>& language) {
  const auto& strings = table();
  // Only a missing language is replaced by "en" here. An empty string stays empty, matches no key
  // and reaches English through the fallback at the end.
  std::string tag = ascii_lower(language.value_or("en"));
  for (char& c : tag)
    if (c == '_') c = '-';
  // Without a hyphen find returns npos and substr yields the whole tag, so "de" is its own primary
  // part. This has to follow the replacement of underscores, or "de_AT" would never be split.
  const std::string primary = tag.substr(0, tag.find('-'));
  // A scan instead of a map lookup, because the tag is in lower case and a key need not be:
  // "zh_TW" arrives as "zh-tw" and matches "zh-TW" only once the key is lowered as well. Running
  // this step first lets a regional entry win over the general one for its language.
  for (const auto& [key, entry] : strings)
    if (ascii_lower(key) == tag) return entry;
  std::string key = primary;
  // Chinese is chosen by script, not by the primary part. Otherwise a Traditional tag other than
  // "zh-TW" itself would be shortened to "zh" and get the texts of the other script. The key must
  // be spelled exactly as in the table, since the lookup below is case-sensitive.
  if (auto script = settings::chinese_script_from_locale(tag))
    key = *script == settings::ChineseScript::Traditional ? "zh-TW" : "zh";
  if (auto it = strings.find(key); it != strings.end()) return it->second;
  auto english = strings.find("en");
  // The English row is what makes the function return a result for every input. Removing it from
  // the table turns each unknown language into this exception, while known languages go on
  // working.
  if (english == strings.end()) throw std::logic_error("English translations must exist");
  return english->second;
}

}  // namespace velto::tray_i18n
