// The language choice: kept in the user's locale when somebody is logged in, for this page only
// otherwise (the login page, a share link's visitor).
import { api, session } from './api';
import { locale, locales, setLocale, t } from './i18n';
import { useSignal } from './state';

export function LanguageSelect() {
  const current = useSignal(locale);
  const user = useSignal(session);
  return (
    <label class="language">
      <span class="visually-hidden">{t('language')}</span>
      <select value={current} onChange={(e) => {
        const code = (e.target as HTMLSelectElement).value;
        setLocale(code);
        if (user) api.updateUser({ id: user.id, locale: code }, ['locale']).then(() => api.renew()).catch(() => {});
      }}>
        {Object.entries(locales).map(([code, l]) => <option key={code} value={code}>{l.label}</option>)}
      </select>
    </label>
  );
}
